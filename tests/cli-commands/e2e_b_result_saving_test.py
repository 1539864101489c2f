"""Saving a job result end to end: --output onto paths that are not regular
files (also when one is swapped in as it is opened), onto the program's own
standard output and through too many links, a folder without hard links and
without the no-replace rename, a folder without nameless files, signals while
saving, as soon as the temporary file exists and right after the rename, the
syncs around the rename, a rename that fails, the owner, group and mode of a
replaced file, a hard link to it, a full temporary folder, write errors with their reasons and
errors that come only at the sync or the close, long proposed names, a
partial answer, and the printed path."""
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import unittest
import urllib.parse

from commands_common import KYO_CLI, CommandTestCase, can_unshare, main

SRT = b"1\n00:00:01,000 --> 00:00:02,000\nHello\n"
NOT_A_FILE = ("Could not write %s. It is %s; kyo-cli saves a result only into a regular file, a FIFO or a character "
              "device.\n")


class ResultSavingTest(CommandTestCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def serve(self, body=SRT, name="Movie.en.srt"):
        self.api(result_body=body, result_headers={"Content-Disposition": 'attachment; filename="%s"' % name})
        self.api_server.jobs["J"] = {"polls": 0}

    def download(self, *args, cwd=None, **env):
        return self.kyo("download", "J", *args, cwd=cwd or self.work, **env)

    def mode(self, name):
        return os.lstat(os.path.join(self.work, name)).st_mode

    def movie(self):
        with open(os.path.join(self.tmp, "movie.mkv"), "wb") as f:
            f.write(b"media")

    def shim(self, folder=None, **flags):
        env = {"LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"], "KYO_SHIM_FOLDER": folder or self.work}
        env.update({"KYO_SHIM_" + name: value for name, value in flags.items()})
        return env

    def download_into(self, stdout, *args):
        """Runs download J with standard output on the given file object."""
        env = self.env(KYO_API_KEY="k", KYO_API_URL=self.api_server.url, KYO_TEST_POLL_SCALE_PERCENT="0")
        proc = subprocess.run([KYO_CLI, "download", "J"] + list(args), env=env, cwd=self.work, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=60)
        return proc.returncode, proc.stderr.decode()

    def test_output_onto_what_is_not_a_regular_file(self):
        self.serve()
        os.mkfifo(os.path.join(self.work, "pipe"))
        reader = os.open(os.path.join(self.work, "pipe"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        os.symlink("pipe", os.path.join(self.work, "to-pipe"))
        os.mknod(os.path.join(self.work, "null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(self.work, "sock"))
        os.makedirs(os.path.join(self.work, "folder"))
        with open(os.path.join(self.work, "plain.srt"), "wb") as f:
            f.write(b"old")
        os.symlink("plain.srt", os.path.join(self.work, "to-plain"))
        cases = [  # --output, status, error, kind check of the path afterwards, what the reader gets
            ("pipe", 0, "", stat.S_ISFIFO, SRT),
            ("to-pipe", 0, "", stat.S_ISLNK, SRT),
            ("null", 0, "", stat.S_ISCHR, b""),
            ("sock", 7, "a socket", stat.S_ISSOCK, b""),
            ("folder", 7, "a folder", stat.S_ISDIR, b""),
            ("to-plain", 0, "", stat.S_ISLNK, b""),
        ]
        for name, status, kind, check, received in cases:
            path = os.path.join(self.work, name)
            rc, out, err = self.download("--output", name)
            expected_err = NOT_A_FILE % (path, kind) if kind else ""
            self.assertEqual((rc, out, err), (status, path + "\n" if status == 0 else "", expected_err), name)
            self.assertTrue(check(self.mode(name)), name)
            try:
                got = os.read(reader, 1 << 16)
            except BlockingIOError:
                got = b""
            self.assertEqual(got, received, name)
        self.assertTrue(stat.S_ISFIFO(self.mode("pipe")))
        with open(os.path.join(self.work, "plain.srt"), "rb") as f:
            self.assertEqual(f.read(), SRT)  # a link to a file: the file it names is replaced
        self.assertEqual(sorted(os.listdir(self.work)),
                         ["folder", "null", "pipe", "plain.srt", "sock", "to-pipe", "to-plain"])
        # Standard output itself: the result alone, without the path line.
        rc, out, err = self.download("--output", "/dev/stdout")
        self.assertEqual((rc, out, err), (0, SRT.decode(), ""))

    def test_a_device_swapped_for_a_file_as_it_is_opened_is_not_written(self):
        # What is opened is looked at again: a file that another program put
        # in place of the FIFO or device is neither written into nor replaced.
        self.serve()
        os.mkfifo(os.path.join(self.work, "pipe"))
        os.mknod(os.path.join(self.work, "null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        for name in ("pipe", "null"):
            path = os.path.join(self.work, name)
            rc, out, err = self.download("--output", name, **self.shim(SWAP_TO_FILE="1"))
            self.assertEqual((rc, out, err), (7, "", "Could not write %s. It became a regular file while it was "
                                                     "being opened; nothing was written.\n" % path), name)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"other\n", name)
        self.assertEqual(sorted(os.listdir(self.work)), ["null", "pipe"])

    def test_output_onto_the_programs_own_standard_output(self):
        # The file the shell opened keeps what it holds: the result is
        # written through the open file, never by replacing the file.
        self.serve()
        log = os.path.join(self.work, "log.txt")
        for target in ("/dev/stdout", log):
            with open(log, "wb") as f:
                f.write(b"line1\nline2\n")
            inode = os.stat(log).st_ino
            with open(log, "ab") as out:
                rc, err = self.download_into(out, "--output", target)
            self.assertEqual((rc, err), (0, ""), target)
            self.assertEqual(os.stat(log).st_ino, inode, target)
            with open(log, "rb") as f:
                self.assertEqual(f.read(), b"line1\nline2\n" + SRT, target)
        grouped = os.path.join(self.work, "out.txt")
        env = self.env(KYO_API_KEY="k", KYO_API_URL=self.api_server.url, KYO_KYO=KYO_CLI)
        subprocess.run(["sh", "-c", '{ echo header; "$KYO_KYO" download J --output /dev/stdout; echo footer; } > out.txt'],
                       env=env, cwd=self.work, check=True, timeout=60)
        with open(grouped, "rb") as f:
            self.assertEqual(f.read(), b"header\n" + SRT + b"footer\n")
        # Standard output on a socket gets the result too.
        ours, theirs = socket.socketpair()
        self.addCleanup(ours.close)
        with theirs:
            rc, err = self.download_into(theirs, "--output", "/dev/stdout")
        self.assertEqual((rc, err), (0, ""))
        ours.settimeout(10)
        self.assertEqual(ours.recv(1 << 16), SRT)
        self.assertEqual(sorted(os.listdir(self.work)), ["log.txt", "out.txt"])

    def test_output_through_more_links_than_can_be_followed(self):
        # Whatever the chain ends in, it is not replaced when its end cannot
        # be looked at.
        self.serve()
        os.mkfifo(os.path.join(self.work, "pipe"))
        os.mknod(os.path.join(self.work, "null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        for end, links in (("pipe", 41), ("null", 100), ("pipe", 130)):
            previous = end
            for n in range(links):
                name = "%s-%d-link-%d" % (end, links, n)
                os.symlink(previous, os.path.join(self.work, name))
                previous = name
            path = os.path.join(self.work, previous)
            rc, out, err = self.download("--output", previous)
            self.assertEqual((rc, out), (7, ""), (end, links))
            self.assertEqual(err, "Could not write %s. What it is could not be learnt (Too many levels of symbolic "
                                  "links); kyo-cli saves a result only into a regular file, a FIFO or a character "
                                  "device.\n" % path, (end, links))
            self.assertTrue(stat.S_ISLNK(self.mode(previous)), (end, links))
        self.assertTrue(stat.S_ISFIFO(self.mode("pipe")))
        self.assertTrue(stat.S_ISCHR(self.mode("null")))

    def test_a_partial_answer_is_no_result(self):
        self.api([{"method": "GET", "path": "/v1/jobs/J/result", "status": 206, "body": "0123456789abcdef",
                   "headers": {"Content-Range": "bytes 0-15/45"}}])
        self.api_server.jobs["J"] = {"polls": 0}
        rc, out, err = self.download()
        self.assertEqual((rc, out), (3, ""))
        self.assertTrue(err.startswith("Kyo at %s/v1 sent a reply that kyo-cli could not use. The reply holds only "
                                       "part of the content "
                                       "(206 Partial Content), though kyo-cli asked for all of it.\n"
                                       % self.api_server.url), err)
        self.assertEqual(os.listdir(self.work), [])

    @unittest.skipUnless(can_unshare(), "needs a private mount namespace")
    def test_a_full_temporary_folder_is_a_write_failure(self):
        body = b"x" * (2 << 20)
        self.serve(body)
        temp = os.path.join(self.profile, "temp")
        os.makedirs(temp)
        mount = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=1m tmpfs "$1" && shift && exec "$@"', "sh", temp]
        rc, out, err = self.download(prefix=mount)
        self.assertEqual((rc, out), (7, ""))
        self.assertEqual(err, "The result could not be written to a temporary file in %s: No space left on device.\n"
                         % temp)
        self.assertEqual(os.listdir(self.work), [])

    def test_another_writer_taking_the_claimed_name_keeps_its_file(self):
        # Without hard links and the no-replace rename, the name is claimed
        # with an empty file first; a writer that replaces the claim keeps
        # its file and the result takes the next name.
        self.serve()
        rc, out, err = self.download(**self.shim(NO_LINKS="1", TAKE_CLAIM="1"))
        self.assertEqual((rc, out, err), (0, os.path.join(self.work, "Movie (2).en.srt") + "\n", ""))
        with open(os.path.join(self.work, "Movie.en.srt"), "rb") as f:
            self.assertEqual(f.read(), b"other\n")
        with open(os.path.join(self.work, "Movie (2).en.srt"), "rb") as f:
            self.assertEqual(f.read(), SRT)

    def test_no_part_of_a_result_under_its_name_without_links_or_no_replace_rename(self):
        body = bytes(range(256)) * 4096  # 1 MiB: many chunks for any copy
        self.serve(body)
        shim = {"LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"], "KYO_SHIM_NO_LINKS": "1",
                "KYO_SHIM_FOLDER": self.work}
        # Killed at the second write into the folder: nothing under the final
        # name may hold less than the whole result.
        rc, out, err = self.download(KYO_SHIM_SIGNAL_AT="write:2:%d" % signal.SIGKILL, **shim)
        for name in os.listdir(self.work):
            if not name.startswith(".kyo-output-"):
                with open(os.path.join(self.work, name), "rb") as f:
                    self.assertEqual(f.read(), body, name)
        for name in os.listdir(self.work):
            os.unlink(os.path.join(self.work, name))
        rc, out, err = self.download(**shim)
        self.assertEqual((rc, out, err), (0, os.path.join(self.work, "Movie.en.srt") + "\n", ""))
        self.assertEqual(os.listdir(self.work), ["Movie.en.srt"])
        with open(os.path.join(self.work, "Movie.en.srt"), "rb") as f:
            self.assertEqual(f.read(), body)

    def test_signals_while_saving_leave_nothing_behind(self):
        self.serve()
        shim = {"LD_PRELOAD": os.environ["KYO_FILE_CALL_SHIM"], "KYO_SHIM_NO_LINKS": "1",
                "KYO_SHIM_FOLDER": self.work}
        self.no_core_files()
        cases = [("write:1", signal.SIGINT),  # writing the temporary file
                 ("write:1", signal.SIGTERM),
                 ("write:1", signal.SIGQUIT),
                 ("rename:1", signal.SIGHUP)]  # the name is claimed, the rename onto it not done
        for at, number in cases:
            rc, out, err = self.download(KYO_SHIM_SIGNAL_AT="%s:%d" % (at, number), **shim)
            self.assertEqual((rc, out), (-number, ""), (at, number))
            self.assertEqual(os.listdir(self.work), [], (at, number))

    def test_a_signal_as_soon_as_the_temporary_file_exists_removes_it(self):
        # The signal comes right after the create returns, before the save
        # could note the new file anywhere. Without hard links and the
        # no-replace rename, the second create is the claim of the name.
        self.serve()
        self.no_core_files()
        cases = [(["--output", "out.srt"], {}, "create:1:%d:after" % signal.SIGTERM),
                 (["--output", "out.srt"], {}, "create:1:%d:after" % signal.SIGHUP),
                 ([], {}, "create:1:%d:after" % signal.SIGQUIT),
                 ([], {}, "create:1:%d:after" % signal.SIGINT),
                 ([], {"NO_LINKS": "1"}, "create:2:%d:after" % signal.SIGTERM)]
        for args, flags, plan in cases:
            rc, out, err = self.download(*args, **self.shim(SIGNAL_AT=plan, **flags))
            self.assertEqual((rc, out), (-int(plan.split(":")[2]), ""), (args, plan))
            self.assertEqual(os.listdir(self.work), [], (args, plan))

    def test_the_result_is_synced_before_its_rename_and_its_folder_after(self):
        self.serve()
        trace = os.path.join(self.tmp, "trace")
        cases = [  # arguments, shim flags, the syncs and moves into the folder
            (["--output", "out.srt"], {}, ["fsync TMP", "rename TMP out.srt", "fsync DIR"]),
            ([], {}, ["fsync TMP", "renameat2 TMP Movie.en.srt", "fsync DIR"]),
            ([], {"NO_LINKS": "1"}, ["fsync TMP", "renameat2 TMP Movie.en.srt failed", "link TMP Movie.en.srt failed",
                                     "fsync TMP", "rename TMP Movie.en.srt", "fsync DIR"]),
        ]
        for args, flags, expected in cases:
            for name in os.listdir(self.work):
                os.unlink(os.path.join(self.work, name))
            with open(os.path.join(self.work, "out.srt"), "wb") as f:
                f.write(b"old")
            if os.path.exists(trace):
                os.unlink(trace)
            rc, out, err = self.download(*args, **self.shim(TRACE=trace, **flags))
            self.assertEqual((rc, err), (0, ""), args)
            with open(trace) as f:
                lines = f.read().replace(self.work + "/", "").replace(self.work, "DIR")
            self.assertEqual(re.sub(r"\.kyo-output-[0-9a-f]{16}\.tmp", "TMP", lines).splitlines(), expected,
                             (args, flags))
            with open(os.path.join(self.work, "out.srt" if args else "Movie.en.srt"), "rb") as f:
                self.assertEqual(f.read(), SRT, args)

    def test_a_signal_right_after_the_rename_keeps_the_result(self):
        # The file just renamed into place is the result, whole: what a
        # signal removes on its way out is only what the save still owns.
        self.serve()
        cases = [([], {"NO_LINKS": "1"}, "Movie.en.srt"),  # renamed onto the name claimed first
                 (["--output", "out.srt"], {}, "out.srt")]
        for args, flags, name in cases:
            plan = "rename:1:%d:after" % signal.SIGTERM
            rc, out, err = self.download(*args, **self.shim(SIGNAL_AT=plan, **flags))
            self.assertEqual(rc, -signal.SIGTERM, args)
            self.assertEqual(os.listdir(self.work), [name], args)
            with open(os.path.join(self.work, name), "rb") as f:
                self.assertEqual(f.read(), SRT, args)
            os.unlink(os.path.join(self.work, name))

    def test_a_write_error_reported_at_the_sync_or_the_close_saves_nothing(self):
        # A file system that writes back late reports a failed write only
        # when the file is synced or closed: then nothing of the result is
        # saved, and a file it was to replace stays as it was.
        self.serve()
        os.mknod(os.path.join(self.work, "null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        with open(os.path.join(self.work, "out.srt"), "wb") as f:
            f.write(b"old")
        in_folder = "The file could not be written in %s: Input/output error." % self.work
        close, sync = {"FAIL_CLOSE": "1"}, {"FAIL_SYNC_OF": SRT.decode()}
        for args, name, flags, reason in (([], "Movie.en.srt", close, in_folder),
                                          (["--output", "out.srt"], "out.srt", close, in_folder),
                                          (["--output", "null"], "null", close, "Input/output error."),
                                          ([], "Movie.en.srt", sync, in_folder),
                                          (["--output", "out.srt"], "out.srt", sync, in_folder)):
            rc, out, err = self.download(*args, **self.shim(**flags))
            self.assertEqual((rc, out, err), (7, "", "Could not write %s. %s\n" % (os.path.join(self.work, name), reason)),
                             (args, flags))
            self.assertEqual(sorted(os.listdir(self.work)), ["null", "out.srt"], args)
        with open(os.path.join(self.work, "out.srt"), "rb") as f:
            self.assertEqual(f.read(), b"old")

    def test_output_keeps_the_permissions_of_the_file_it_replaces(self):
        self.serve()
        target = os.path.join(self.work, "out.srt")
        with open(target, "wb") as f:
            f.write(b"old")
        os.chmod(target, 0o640)
        os.symlink("out.srt", os.path.join(self.work, "to-out"))
        for output in ("out.srt", "to-out"):
            inode = os.stat(target).st_ino
            rc, out, err = self.download("--output", output)
            self.assertEqual((rc, err), (0, ""), output)
            self.assertNotEqual(os.stat(target).st_ino, inode, output)  # replaced in one rename
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640, output)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), SRT, output)
        self.assertEqual(sorted(os.listdir(self.work)), ["out.srt", "to-out"])

    def test_output_content_is_never_more_open_than_its_owner_before_the_bits_are_set(self):
        # The program is stopped right after it creates its temporary file
        # (under a umask that would leave the file readable by all): the file
        # that will take the new content is its owner's alone until the
        # replaced file's bits are set.
        self.serve()
        target = os.path.join(self.work, "out.srt")
        os.symlink("out.srt", os.path.join(self.work, "to-out"))
        for output in ("out.srt", "to-out"):
            with open(target, "wb") as f:
                f.write(b"old")
            os.chmod(target, 0o644)
            env = self.env(KYO_API_KEY="k", KYO_API_URL=self.api_server.url, KYO_TEST_POLL_SCALE_PERCENT="0",
                           **self.shim(SIGNAL_AT="create:1:%d:after" % signal.SIGSTOP))
            proc = subprocess.Popen([KYO_CLI, "download", "J", "--output", output], env=env, cwd=self.work,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    preexec_fn=lambda: os.umask(0o022))
            try:
                _, status = os.waitpid(proc.pid, os.WUNTRACED)
                self.assertTrue(os.WIFSTOPPED(status), (output, status))
                created = [name for name in os.listdir(self.work) if name not in ("out.srt", "to-out")]
                self.assertEqual(len(created), 1, (output, created))
                self.assertTrue(created[0].startswith(".kyo-output-"), (output, created))
                mode = stat.S_IMODE(os.lstat(os.path.join(self.work, created[0])).st_mode)
                self.assertEqual(oct(mode & 0o077), oct(0), (output, oct(mode)))
                os.kill(proc.pid, signal.SIGCONT)
                out, err = proc.communicate(timeout=60)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
            self.assertEqual((proc.returncode, err), (0, b""), output)
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o644, output)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), SRT, output)
        self.assertEqual(sorted(os.listdir(self.work)), ["out.srt", "to-out"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give a file to another user")
    def test_output_keeps_the_owner_group_and_special_bits_of_the_file_it_replaces(self):
        self.serve()
        nobody = pwd.getpwnam("nobody")
        target = os.path.join(self.work, "out.srt")
        for mode in (0o640, 0o2750, 0o1644, 0o7755):
            with open(target, "wb") as f:
                f.write(b"old")
            os.chown(target, nobody.pw_uid, nobody.pw_gid)
            os.chmod(target, mode)
            rc, out, err = self.download("--output", "out.srt")
            self.assertEqual((rc, err), (0, ""), oct(mode))
            info = os.stat(target)
            self.assertEqual((info.st_uid, info.st_gid, oct(stat.S_IMODE(info.st_mode))),
                             (nobody.pw_uid, nobody.pw_gid, oct(mode)))
            with open(target, "rb") as f:
                self.assertEqual(f.read(), SRT, oct(mode))
        self.assertEqual(os.listdir(self.work), ["out.srt"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_output_by_a_user_who_may_not_keep_the_owner(self):
        # As cp -p: the owner stays the saving user, silently, and without
        # the owner the set-id and sticky bits are not carried over.
        nobody = pwd.getpwnam("nobody")
        shared = tempfile.mkdtemp(prefix="kyo-cli-other-user-")
        self.addCleanup(shutil.rmtree, shared, True)
        profile, work = os.path.join(shared, "profile"), os.path.join(shared, "work")
        self.api()
        self.write_token("k", self.token_path(profile))
        self.api_server.result_body = SRT
        self.api_server.jobs["J"] = {"polls": 0}
        os.makedirs(work)
        for folder, _, files in os.walk(shared):
            for path in [folder] + [os.path.join(folder, name) for name in files]:
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
        target = os.path.join(work, "out.srt")
        with open(target, "wb") as f:
            f.write(b"old")
        os.chmod(target, 0o6666)
        as_nobody = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups"]
        rc, out, err = self.kyo("download", "J", "--output", "out.srt", cwd=work, profile=profile, prefix=as_nobody)
        self.assertEqual((rc, out, err), (0, target + "\n", ""))
        info = os.stat(target)
        self.assertEqual((info.st_uid, info.st_gid, oct(stat.S_IMODE(info.st_mode))),
                         (nobody.pw_uid, nobody.pw_gid, oct(0o666)))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), SRT)

    def test_output_onto_a_hard_linked_file_replaces_that_name_only(self):
        self.serve()
        target, other = os.path.join(self.work, "out.srt"), os.path.join(self.work, "other.srt")
        with open(target, "wb") as f:
            f.write(b"old")
        os.link(target, other)
        rc, out, err = self.download("--output", "out.srt")
        self.assertEqual((rc, out, err), (0, target + "\n", ""))
        for path, content in ((target, SRT), (other, b"old")):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content, path)
            self.assertEqual(os.stat(path).st_nlink, 1, path)

    def test_write_failures_name_their_reason(self):
        self.serve()
        os.symlink(os.path.join("missing", "folder", "out.srt"), os.path.join(self.work, "link"))
        missing = "The folder %s can't be used: No such file or directory."
        cases = [("/dev/full", "/dev/full", "No space left on device."),
                 ("link", os.path.join(self.work, "link"), missing % os.path.join(self.work, "missing", "folder")),
                 ("missing/out.srt", os.path.join(self.work, "missing", "out.srt"),
                  missing % os.path.join(self.work, "missing"))]
        for output, path, reason in cases:
            rc, out, err = self.download("--output", output)
            self.assertEqual((rc, out, err), (7, "", "Could not write %s. %s\n" % (path, reason)), output)
        self.assertEqual(os.listdir(self.work), ["link"])

    @unittest.skipUnless(can_unshare(), "needs a private mount namespace")
    def test_a_failed_rename_leaves_no_temporary_file(self):
        # A file mounted over the target cannot be renamed onto.
        self.serve()
        target, other = os.path.join(self.work, "out.srt"), os.path.join(self.tmp, "other")
        for path in (target, other):
            with open(path, "wb") as f:
                f.write(b"old")
        mount = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", other, target]
        rc, out, err = self.download("--output", "out.srt", prefix=mount)
        self.assertEqual((rc, out, err), (7, "", "Could not write %s. The file %s could not be written: Device or "
                                                 "resource busy.\n" % (target, target)))
        self.assertEqual(os.listdir(self.work), ["out.srt"])

    def no_core_files(self):
        # SIGQUIT would leave a core file where the test looks for leftovers.
        limits = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (0, limits[1]))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, limits)

    def test_signals_leave_nothing_behind_without_nameless_files(self):
        # On NFS, CIFS or vfat every temporary file has a name: the one of
        # the --output save, the one of a save under a chosen name and the
        # one the download goes into.
        self.no_core_files()
        self.serve(bytes(range(256)) * 4096)
        temp = os.path.join(self.profile, "temp")
        # A signal sent to the process may reach any of its threads.
        cases = [(["--output", "out.srt"], self.work, "write:1:%d" % signal.SIGINT),
                 (["--output", "out.srt"], self.work, "write:1:%d" % signal.SIGTERM),
                 (["--output", "out.srt"], self.work, "write:1:%d" % signal.SIGQUIT),
                 (["--output", "out.srt"], self.work, "write:1:%d:process" % signal.SIGTERM),
                 ([], self.work, "write:1:%d" % signal.SIGINT),
                 ([], temp, "write:1:%d" % signal.SIGINT),
                 (["--output", "out.srt"], temp, "write:1:%d:process" % signal.SIGTERM)]
        for args, folder, plan in cases:
            rc, out, err = self.download(*args, **self.shim(folder, NO_TMPFILE="1", SIGNAL_AT=plan))
            self.assertEqual((rc, out), (-int(plan.split(":")[2]), ""), (args, folder, plan))
            self.assertEqual(os.listdir(self.work), [], (args, folder, plan))
            self.assertEqual(os.listdir(temp), [], (args, folder, plan))
        rc, out, err = self.download("--output", "out.srt", **self.shim(NO_TMPFILE="1"))
        self.assertEqual((rc, out, err), (0, os.path.join(self.work, "out.srt") + "\n", ""))
        self.assertEqual(os.listdir(self.work), ["out.srt"])

    def test_very_long_proposed_name(self):
        # Names up to the reply limit are taken; shortening one must not take
        # long (the run's time-out of 60 s guards against a hang only).
        self.api(job_plan=[{"status": "completed", "progress": 100, "result_file_name": "n" * (4 << 20) + ".en.srt"}])
        with open(os.path.join(self.work, "movie.mkv"), "wb") as f:
            f.write(b"media")
        rc, out, err = self.kyo("submit", "movie.mkv", "--wait", cwd=self.work)
        self.assertEqual((rc, out), (0, os.path.join(self.work, "n" * (255 - 7 - 7) + ".en.srt\n")), err)
        self.assertEqual(len(os.listdir(self.work)), 2)

    def test_long_proposed_names_are_made_to_fit(self):
        # A suffix too long for the folder is cut (its extension kept where
        # it can be), and a message names a long path by both its ends.
        names = [("Movie." + "x" * 260, "Movie." + "x" * 242),
                 ("Movie.srt" + "\u00e9" * 200, "Movie.srt" + "\u00e9" * 119),
                 ("Movie.en" + "-abcdefgh" * 40 + ".srt", "Movie.en" + ("-abcdefgh" * 40)[:236] + ".srt")]
        self.movie()
        for proposed, saved in names:
            for where in ("record", "header"):
                for name in os.listdir(self.work):
                    os.unlink(os.path.join(self.work, name))
                if where == "record":
                    self.api(job_plan=[{"status": "completed", "progress": 100, "result_file_name": proposed}])
                    rc, out, err = self.kyo("submit", os.path.join(self.tmp, "movie.mkv"), "--wait", cwd=self.work)
                else:
                    self.api(result_headers={"Content-Disposition": "attachment; filename*=UTF-8''"
                                             + urllib.parse.quote(proposed)})
                    self.api_server.jobs["J"] = {"polls": 0}
                    rc, out, err = self.download()
                self.assertEqual((rc, out), (0, os.path.join(self.work, saved) + "\n"), (proposed, where, err))
                self.assertLessEqual(len(saved.encode()), 255 - 7)
                self.assertEqual(os.listdir(self.work), [saved])

    @unittest.skipUnless(can_unshare(), "needs a private mount namespace")
    def test_a_long_name_in_a_message_is_cut(self):
        proposed = "n" * 900000 + ".en.srt"
        self.movie()
        self.api(job_plan=[{"status": "completed", "progress": 100, "result_file_name": proposed}])
        rc, out, err = self.kyo("submit", os.path.join(self.tmp, "movie.mkv"), "--wait", cwd=self.work,
                                prefix=self.read_only_bind(self.work, []))
        self.assertEqual((rc, out), (7, ""))
        last = err.splitlines()[-1]
        self.assertLess(len(last), 1500)
        self.assertTrue(last.startswith("Could not write %s/nnnn" % self.work), last[:300])
        self.assertIn("n\u2026n", last)
        self.assertIn("n.en.srt. A new file could not be created in %s: Read-only file system." % self.work, last)

    def test_printed_path_is_the_path_on_disk(self):
        self.serve(name="Movie.en.srt")
        folder = os.path.join(self.tmp, "tab\tand trailing space ")
        os.makedirs(folder)
        rc, out, err = self.download(cwd=folder)
        self.assertEqual((rc, out, err), (0, os.path.join(folder, "Movie.en.srt") + "\n", ""))
        rc, out, err = self.download("--output", "out.srt ", cwd=folder)
        self.assertEqual((rc, out, err), (0, os.path.join(folder, "out.srt ") + "\n", ""))
        self.assertEqual(sorted(os.listdir(folder)), ["Movie.en.srt", "out.srt "])


if __name__ == "__main__":
    main()
