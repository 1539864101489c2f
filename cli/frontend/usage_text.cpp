/*
 * Holds kyo-cli's help screen as one raw string literal and hands it out as a QString that is
 * built once. usageText converts the literal on its first call, and every later call returns that
 * same object; printUsage writes it to outputStream and flushes.
 */
#include "frontend/usage_text.h"

#include "frontend/cli_streams.h"

namespace kyo {

namespace {
// A raw literal with its own delimiter, so quotes, backslashes and parentheses such as " (2)" need
// no escaping; only the delimiter followed by a quote would end it. The text must stay ASCII for
// the Latin-1 conversion in usageText to keep it unchanged, and its last line ends with the line
// feed before the closing delimiter. Descriptions continue on lines indented to the description's
// column, which is either the first or the second column the entries use. The text names exit 6
// for speed-test and exit 8 for browse.
const char usageBytes[] = R"KYOUSAGE(
Kyo Developer API command line

Usage:
  kyo login             Sign in to your Kyo account: asks for your e-mail address,
                        e-mails you a one-time code and stores the sign-in for
                        this user. Works on headless machines too.
  kyo login API_KEY     Store a Developer API key for the kyo api commands.
  kyo logout            Remove the stored account sign-in and API key.
  kyo api status
  kyo api login [API_KEY]
  kyo api logout
  kyo api quality
  kyo api languages
  kyo api voices
  kyo api jobs
  kyo api job JOB_ID    Every job carries created_at, started_at, updated_at,
                        finished_at, completed_at, duration_seconds and
                        queue_seconds; times are in UTC, durations in seconds.
  kyo api tracks FILE   List the audio and subtitle tracks of FILE (a path on the
                        server) with the IDs that --audio-track and
                        --subtitle-track take.
  kyo api choose JOB_ID [--audio-track ID|default]
                     [--subtitle-track ID|default|none]
                     [--subtitle-file ID]
                     Answer a job that waits for its audio or subtitle track, or
                     for which subtitle file to use.
  kyo api submit FILE [--language CODES]
                     [--quality fast|best]      (or --model pebble|boulder)
                     [--coverage standard|extended]
                     [--format srt|vtt|json] [--wait] [--output FILE]
                     [--target local|cloud] [--run-on server|auto|devices]
                     [--audio-track ID|default|ask] [--audio-language CODES]
                     [--subtitle-track ID|default|ask|none]
                     [--subtitle-language CODES]
                     [--task audiobook] [--voice VOICE_ID]
                     Tracks are never picked silently: give an ID, default (the
                     file's default track), ask (the job waits for kyo api choose)
                     or, for subtitles, none; a file with several tracks and no
                     choice fails with track_choice_required. --run-on says where
                     the job runs: on the server, on a nearby device when one is
                     free (auto), or only on devices. --wait follows the job to
                     its end and saves the result, and reports when it waits for
                     the allowance, for credits or for a confirmation. Several
                     --language codes make one job each, sent together.
  kyo api retry JOB_ID  Retry a finished or failed job. For a job in
                        waiting_for_allowance or waiting_for_confirmation it asks
                        again now, and the job keeps its place.
  kyo api cancel JOB_ID
  kyo api download JOB_ID [--output FILE]
                     A result is saved in the current folder under its own name; a
                     taken name gets " (2)" before the language suffix. Only
                     --output replaces a file.
  kyo api diagnostics            The details to send to Kyo support: version,
                                 installation ID, system, plan, account and the
                                 latest connection test (owners).
  kyo api diagnostics JOB_ID     The same for one job: Kyo Local or Kyo Cloud, its
                                 error and its Kyo Cloud IDs. Never a key, a token
                                 or a folder.
  kyo api speed-test [--status | --stop]
                                 Test a Kyo server's connection (download, upload,
                                 latency) with progress. --status shows the last
                                 result, --stop stops a test, --json prints the
                                 server's answer. Exits 6 when the test fails or
                                 cannot start.
  kyo api support [status]       Where remote help from Kyo support stands
                                 (owners).
  kyo api support request [JOB_ID]
                                 Ask Kyo support for remote help and print the
                                 code to give them. On the server's own terminal
                                 it asks first.
  kyo api support approve        Let Kyo support in once they connect. Only in an
                                 interactive terminal on the server itself (for
                                 Docker: docker exec -it CONTAINER kyo-cli support
                                 approve).
  kyo api support end            Take the request back, turn support away or end
                                 the session. --json prints the server's answer
                                 for status, request and end.
  kyo api whoami                 Who this key or sign-in belongs to, owner or
                                 member, and how it signed in.
  kyo api keys                   List the people who can use the server (owners).
  kyo api keys create NAME [--role owner|member]
                     [--folders favorites|everywhere]
                     [--favorites all|none|ID,...]
                                 Add a person and print their new key once.
                                 --folders and --favorites say which folders a
                                 member can browse (default: all favorite
                                 folders).
  kyo api keys folders KEY_ID favorites|everywhere [--favorites all|none|ID,...]
                                 Which server folders a member can browse and use
                                 for jobs.
  kyo api keys role KEY_ID owner|member
                                 Make someone an owner, or a member again.
  kyo api keys revoke KEY_ID     Revoke a key (owners).
  kyo api keys reissue KEY_ID    A new key for a person, printed once. The old one
                                 stops working; browsers stay signed in.
  kyo api sessions               The browsers signed in to the server's dashboard
                                 (owners).
  kyo api sessions revoke ID     Sign one browser out.
  kyo api sessions revoke --person KEY_ID
                                 Sign a person out of every browser (kyo-account:
                                 the browsers signed in with the Kyo app).
  kyo api invites                Sign-in links waiting to be used (owners).
  kyo api invites create NAME [--role owner|member]
                     [--folders favorites|everywhere]
                     [--favorites all|none|ID,...]
                                 Add a person who signs in with a link; prints the
                                 link once.
  kyo api invites link KEY_ID    A new sign-in link for someone already added.
  kyo api invites cancel ID      Cancel a sign-in link.
  kyo api devices                Nearby: the computers the server can send jobs
                                 to, and where its jobs run (owners).
  kyo api devices add ADDRESS    Add a computer by its address.
  kyo api devices remove ID      Remove a device or an added address.
  kyo api devices allow REQUEST_ID [--always]
                                 Let an asking computer send its jobs to the
                                 server (--always: from now on).
  kyo api devices deny REQUEST_ID
                                 Decline an asking computer.
  kyo api connections            Sonarr and Radarr connections: address, folders,
                                 last test (owners).
  kyo api connections add sonarr|radarr --folder DIR [--arr-folder DIR]
                     [--name NAME] [--language CODES] [--output beside|out]
                     [--target local|cloud] [--fallback]
                     [--run-on server|auto|devices] [--audio original|CODES]
                     [--no-tidy-up] [--address URL]
                                 Add a connection and print its password once.
                                 --folder is the folder as Kyo sees it,
                                 --arr-folder the same folder as Sonarr or Radarr
                                 sees it, --address the address at which Sonarr or
                                 Radarr reaches Kyo, and --fallback lets a job go
                                 to Kyo Cloud when Kyo Local cannot take it.
  kyo api connections show ID    Folders, settings and recent notifications.
  kyo api connections password ID
                                 Make a new password (printed once).
  kyo api connections pause ID | resume ID | remove ID
  kyo api connections folder ID add --folder DIR [--arr-folder DIR]
  kyo api connections folder ID remove FOLDER_ID
  kyo api connections retry ID DELIVERY_ID
                                 Run a notification again.
  kyo api connections catch-up ID [--held make|leave]
                                 Look for missed episodes or movies; --held
                                 decides about those held back at start.
  kyo api lanterna               Plex, Jellyfin, Emby and Ostrel servers: status,
                                 chosen libraries, last look and how new videos
                                 are made (owners; needs Lanterna on the server's
                                 account).
  kyo api lanterna sync [ID]     Look for new videos now, on one server or all.
  kyo api browse [PATH] [--show folders|media|subtitles|documents|all]
                     [--match TEXT] [--limit N]
                                 List a folder on a Kyo server; without PATH, the
                                 places to start from. Needs a server with API
                                 keys. --json prints the server's answer. Exits 8
                                 when the folder cannot be listed.
  kyo api favorites              The server's favorite folders and your recent
                                 ones.
  kyo api favorites add PATH [--name NAME]
  kyo api favorites rename ID NAME
  kyo api favorites remove ID    Change the favorite folders (owners).
  kyo api favorites who ID [--allow KEY_ID,...] [--deny KEY_ID,...]
                                 Which members limited to favorite folders may use
                                 this favorite (owners).
  kyo api favorites follow ID    Let members use the folder a moved favorite now
                                 leads to (owners).
  kyo api mcp                    Connect an AI app (Claude Desktop, Claude Code,
                                 Cursor): the app starts this command and speaks
                                 MCP over its standard input and output. While Kyo
                                 is closed, its tools say to open Kyo.
  kyo api mcp --print-config claude-desktop|claude-code|cursor
                                 Print the setup to add to that AI app.
  kyo-cli --version              Print the version of kyo-cli (also -V).

Connection options:
  --url URL       API base URL. Default: the app's configured local port, or
                  inside Kyo's Docker container the port its server was started
                  with. A URL without /v1 or /v4 at the end gets /v1.
  --port PORT     Connect to http://127.0.0.1:PORT/v1 (a server started with
                  --port N listens on N for that run only).
  --json          Keep output machine-readable (accepted for compatibility)

Authentication:
  Account sign-in is kyo login without arguments: it runs the e-mailed-code flow
  and needs an interactive terminal. Developer API keys are created in the Kyo app
  under Kyo > API > API keys, or, for kyo-server, added by its owner under People
  in the server's dashboard; store one with kyo login API_KEY (or kyo api login
  API_KEY). KYO_API_KEY and KYO_API_URL override the saved credential and
  endpoint.
)KYOUSAGE";
} // namespace

// The static local is built once, on the first call, and C++ makes that first construction safe
// even when several threads call at the same time. Because the returned reference is to that
// static object, it stays valid until the program ends.
const QString &usageText()
{
    // The literal starts with the line feed after its opening delimiter.
    static const QString text = QString::fromLatin1(usageBytes + 1);
    // fromLatin1 on a bare pointer reads up to the array's terminating NUL, so the QString holds
    // every byte of the literal but the first one and the terminator: sizeof usageBytes minus 2
    // characters.
    return text;
}

// Writes the text through usageText, so the conversion happens at most once however often the help
// is printed.
void printUsage()
{
    outputStream << usageText();
    // Flushed at once so that the help is out before the caller goes on or exits.
    outputStream.flush();
}

} // namespace kyo
