/*
 * Tests bundle tar extraction and manifest file checks. Archives come from make_tar, which takes a
 * JSON description of the format and entries, or from an embedded Python tarfile script for
 * byte-level damage. extract_spec packs one and extracts it into a fresh out folder, and extract
 * reduces the result to the joined error chain, empty on success. Cases cover contents, modes and
 * times, long names per tar format, refused paths and escaping links, links replaced rather than
 * followed, truncated or missing archives, odd headers, and SHA-256 checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/bundle.hpp"
#include "core/error.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using kyo::test::make_tar;
using kyo::test::read_file;
using kyo::test::TempDir;

namespace {

// Runs extract and returns the error chain joined (empty on success).
std::string extract(const std::string& tar, const std::string& dest) {
    try {
        kyo::extract_bundle_tar(tar, dest);
        return "";
    } catch (const kyo::Error& e) {
        return e.joined();
    }
}

std::string extract_spec(const TempDir& d, const std::string& spec) {
    make_tar(d / "a.tar", spec);
    // The destination is created here, so the extractor is always handed an existing folder.
    fs::create_directory(d / "out");
    return extract(d / "a.tar", d / "out");
}

}  // namespace

TEST(Archive, UnpacksFilesFoldersAndAttributes) {
    TempDir d;
    // JSON has no octal literals, so the modes are decimal: 365 is 0555 and 416 is 0640; the "./"
    // segments must be dropped for the file to land at b/x.txt.
    ASSERT_EQ(extract_spec(d, R"({"format":"ustar","entries":[
        {"name":"b","type":"dir","mode":365},
        {"name":"./b/./x.txt","data":"hello","mode":416,"mtime":1600000000},
        {"name":"b/zero.txt","data":"","mtime":0},
        {"name":"b/fifo","type":"fifo"}]})"),
              "");
    EXPECT_EQ(read_file(d / "out/b/x.txt"), "hello");
    struct stat st;
    ASSERT_EQ(stat((d / "out/b/x.txt").c_str(), &st), 0);
    // Masking with 07777 also requires the setuid, setgid and sticky bits to be clear.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1600000000);
    ASSERT_EQ(stat((d / "out/b/zero.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1);  // a time of 0 is written as 1 s
    ASSERT_EQ(stat((d / "out/b/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));  // other kinds land as regular files
    ASSERT_EQ(stat((d / "out/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // 0555 plus owner rwx
}

TEST(Archive, LongNamesInEveryFormat) {
    const std::string dir(120, 'd');
    // The 150-character file part exceeds the 100-byte name field of a tar header, so gnu and pax
    // must use their long-name records; the non-ASCII suffix checks that UTF-8 bytes survive.
    const std::string name = dir + "/" + std::string(150, 'f') + "-\u00e9\u4e2d.txt";
    for (const char* format : {"gnu", "pax", "ustar"}) {
        TempDir d;
        // ustar can only split a long path at a "/" into prefix and name.
        const bool ustar = std::string(format) == "ustar";
        const std::string file = ustar ? dir + "/short.txt" : name;
        // ustar's link name field also holds only 100 bytes, so its link gets a short dangling
        // target; in gnu and pax the link points at the long file name itself, and its text must
        // come back verbatim.
        const std::string target = ustar ? "short-target" : file;
        ASSERT_EQ(extract_spec(d, std::string(R"({"format":")") + format + R"(","entries":[
            {"name":")" + dir + R"(","type":"dir"},
            {"name":")" + file + R"(","data":"long"},
            {"name":"link","type":"symlink","linkname":")" + target + R"("}]})"),
                  "")
            << format;
        EXPECT_EQ(read_file(d / "out/" + file), "long") << format;
        EXPECT_EQ(fs::read_symlink(d / "out/link").string(), target) << format;
    }
}

TEST(Archive, RefusedEntries) {
    // The cases cover absolute and parent paths, a name of only dots, a missing parent folder that
    // is not created implicitly, a gzip-compressed archive that fails at the first header, and
    // links whose targets leave the folder alone or in combination.
    struct Case {
        const char* spec;
        const char* error;  // the joined chain, or its beginning when it ends with "..."
    } cases[] = {
        {R"({"entries":[{"name":"/etc/kyo-x","data":"x"}]})", "unsafe path /etc/kyo-x"},
        {R"({"entries":[{"name":"a","type":"dir"},{"name":"a/../../x","data":"x"}]})", "unsafe path a/../../x"},
        {R"({"entries":[{"name":"..","type":"dir"}]})", "unsafe path ../"},
        {R"({"entries":[{"name":"./.","type":"dir"}]})", "empty path"},
        {R"({"entries":[{"name":"nodir/x.txt","data":"x"}]})",
         "extract bundle entry nodir/x.txt: No such file or directory"},
        {R"({"gzip":true,"entries":[{"name":"x.txt","data":"x"}]})", "read bundle tar entry: ..."},
        {R"({"entries":[{"name":"abs","type":"symlink","linkname":"/etc/passwd"}]})",
         "extract bundle entry abs: refusing link target /etc/passwd that leaves the extraction folder"},
        {R"({"entries":[{"name":"a","type":"dir"},{"name":"a/up","type":"symlink","linkname":"../../x"}]})",
         "extract bundle entry a/up: refusing link target ../../x that leaves the extraction folder"},
        {R"({"entries":[{"name":"hl","type":"hardlink","linkname":"../x"}]})",
         "extract bundle entry hl: unsafe path ../x"},
        {R"({"entries":[{"name":"hl","type":"hardlink","linkname":""}]})",
         "extract bundle entry hl: link entry has no link name"},
        // Each link stays inside on its own; followed together they leave.
        {R"({"entries":[{"name":"y","type":"symlink","linkname":"."},{"name":"z","type":"symlink","linkname":"y/.."}]})",
         "extract bundle entry z: refusing link target y/.. that leaves the extraction folder"},
        // A hard link that copies a link into a folder where its target leaves.
        {R"({"entries":[{"name":"a","type":"dir"},{"name":"a/b","type":"dir"},
            {"name":"a/b/ln","type":"symlink","linkname":"../x"},{"name":"top","type":"hardlink","linkname":"a/b/ln"}]})",
         "extract bundle entry top: refusing link target ../x that leaves the extraction folder"},
    };
    // Each case extracts into its own TempDir; an expected text ending in "..." is checked only as
    // a prefix, since the tail for the gzip case is not fixed.
    for (const Case& c : cases) {
        TempDir d;
        const std::string got = extract_spec(d, c.spec);
        std::string want = c.error;
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
            want.resize(want.size() - 3);
            EXPECT_EQ(got.substr(0, want.size()), want) << c.spec << " gave " << got;
        } else {
            EXPECT_EQ(got, want) << c.spec;
        }
        // Escaping names such as a/../../x and the hard link ../x resolve to x in d, one level
        // above out, so x must not exist there after any case.
        EXPECT_FALSE(fs::exists(d.path() + "/x")) << c.spec;
    }
}

TEST(Archive, LinksStayInsideAndFilesDoNotFollowThem) {
    TempDir d;
    kyo::test::write_file(d / "outside.txt", "outside");
    // The file named ln must replace the earlier link; sublink points at the in-tree folder sub,
    // so sublink/y.txt lands in sub; hard links to sub/x.txt.
    ASSERT_EQ(extract_spec(d, R"({"entries":[
        {"name":"sub","type":"dir"},
        {"name":"sub/x.txt","data":"x"},
        {"name":"ln","type":"symlink","linkname":"sub/x.txt"},
        {"name":"ln","data":"replaced"},
        {"name":"sublink","type":"symlink","linkname":"sub"},
        {"name":"sublink/y.txt","data":"y"},
        {"name":"hard","type":"hardlink","linkname":"sub/x.txt"}]})"),
              "");
    // The file entry replaced the link instead of writing through it.
    EXPECT_FALSE(fs::is_symlink(d / "out/ln"));
    EXPECT_EQ(read_file(d / "out/ln"), "replaced");
    EXPECT_EQ(read_file(d / "out/sub/x.txt"), "x");
    EXPECT_EQ(read_file(d / "out/sub/y.txt"), "y");
    EXPECT_EQ(read_file(d / "out/hard"), "x");
    // A count of 2 shows hard is a real hard link to sub/x.txt, not a copy.
    EXPECT_EQ(fs::hard_link_count(d / "out/sub/x.txt"), 2u);
}

TEST(Archive, TruncatedAndMissingArchives) {
    TempDir d;
    make_tar(d / "a.tar", R"({"entries":[{"name":"x.txt","data":")" + std::string(5000, 'x') + R"("}]})");
    const std::string full = read_file(d / "a.tar");
    // The 5000 data bytes follow a 512-byte header, so cutting at 2048 keeps the header and only
    // 1536 data bytes, while cutting at 300 leaves less than one header block.
    kyo::test::write_file(d / "cut.tar", full.substr(0, 2048));
    fs::create_directory(d / "out");
    EXPECT_EQ(extract(d / "cut.tar", d / "out"),
              "extract bundle entry x.txt: unexpected end of archive inside entry data");
    kyo::test::write_file(d / "cut2.tar", full.substr(0, 300));
    EXPECT_EQ(extract(d / "cut2.tar", d / "out"), "read bundle tar entry: unexpected end of archive inside a header");
    // A missing archive fails when opened, with the system's error text after the path.
    EXPECT_EQ(extract(d / "none.tar", d / "out"), "open bundle " + d / "none.tar" + ": No such file or directory");
}

// Archives written byte by byte: damaged headers, extension records without
// their entry, times before 1970, global pax headers and old headers.
TEST(Archive, HeaderEdgeCases) {
    TempDir d;
    // The script writes into d.path(), given as argv[1]. checksum.tar flips one bit of the first
    // header byte; the long-then files keep only a GNU "L" long-name header and its data block,
    // once followed by the two zero blocks that end an archive; pax-then-end keeps only a pax "x"
    // record; global.tar begins with a global pax header; old.tar clears the ustar magic and
    // recomputes the checksum with its own field counted as spaces.
    kyo::test::python(R"PY(
import io, sys, tarfile
out = sys.argv[1]

def tar(fmt, entries, **kw):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, **kw) as t:
        for name, data, mtime in entries:
            info = tarfile.TarInfo(name)
            info.mtime = mtime
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()

def save(name, data):
    with open(out + "/" + name, "wb") as f:
        f.write(data)

long = "l" * 150 + ".txt"
gnu = tar(tarfile.GNU_FORMAT, [(long, b"x", 1700000000)])
assert gnu[156:157] == b"L"
save("checksum.tar", bytes([gnu[0] ^ 1]) + gnu[1:])
save("long-then-end.tar", gnu[:1024])
save("long-then-zeros.tar", gnu[:1024] + bytes(1024))
pax = tar(tarfile.PAX_FORMAT, [(long, b"x", 1700000000)])
assert pax[156:157] == b"x"
save("pax-then-end.tar", pax[:1024])
save("negative-mtime.tar", tar(tarfile.GNU_FORMAT, [("old.txt", b"old", -86400)]))
save("global.tar", tar(tarfile.PAX_FORMAT, [("g.txt", b"g", 1700000000)], pax_headers={"comment": "hi"}))

# An old (pre-POSIX) header: no ustar magic; a name ending in "/" is a folder.
info = tarfile.TarInfo("olddir/")
info.type = tarfile.REGTYPE
h = bytearray(info.tobuf(format=tarfile.USTAR_FORMAT))
h[257:265] = bytes(8)
h[148:156] = b" " * 8
h[148:156] = b"%06o\0 " % sum(h)
save("old.tar", bytes(h) + tar(tarfile.USTAR_FORMAT, [("olddir/f.txt", b"f", 1700000000)]))
)PY",
                      {d.path()});
    struct Case {
        const char* archive;
        const char* error;
    } cases[] = {
        {"checksum.tar", "read bundle tar entry: archive header checksum mismatch"},
        {"long-then-end.tar", "read bundle tar entry: archive ends after a header that describes a following entry"},
        {"long-then-zeros.tar", "read bundle tar entry: archive ends after a header that describes a following entry"},
        {"pax-then-end.tar", "read bundle tar entry: archive ends after a header that describes a following entry"},
        {"negative-mtime.tar", ""},
        {"global.tar", ""},
        {"old.tar", ""},
    };
    // Each archive gets its own <name>.out folder so the checks below can inspect what it
    // produced.
    for (const Case& c : cases) {
        const std::string out = d / (std::string(c.archive) + ".out");
        fs::create_directory(out);
        EXPECT_EQ(extract(d / c.archive, out), c.error) << c.archive;
    }
    struct stat st;
    ASSERT_EQ(stat((d / "negative-mtime.tar.out/old.txt").c_str(), &st), 0);
    // Times before 1970 must stay negative, unlike the zero time in the first test, which becomes
    // 1.
    EXPECT_EQ(st.st_mtime, -86400);
    EXPECT_EQ(read_file(d / "global.tar.out/g.txt"), "g");
    // Exactly one entry shows the global pax header produced no file of its own.
    EXPECT_EQ(std::distance(fs::directory_iterator(d / "global.tar.out"), fs::directory_iterator()), 1);
    // A pre-POSIX header with a regular type but a name ending in "/" must become a folder.
    EXPECT_TRUE(fs::is_directory(d / "old.tar.out/olddir"));
    EXPECT_EQ(read_file(d / "old.tar.out/olddir/f.txt"), "f");
}

TEST(Archive, VerifyManifestFiles) {
    TempDir d;
    kyo::test::write_file(d / "t.txt", "abc");
    fs::create_directory(d / "folder");
    // SHA-256 of the three bytes written to t.txt, in lowercase hex; the uppercase copy checks
    // that hex case is ignored.
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = abc;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    // Each case holds a BundleFile of path, optional expected digest and a flag that makes the
    // file mandatory, then whether digests are checked and the expected joined error.
    struct Case {
        kyo::BundleFile file;
        bool digests;
        std::string error;
    } cases[] = {
        {{"t.txt", abc, true}, true, ""},
        {{"./t.txt", upper, true}, true, ""},
        {{"missing.bin", std::nullopt, false}, true, ""},
        {{"missing.bin", std::nullopt, true}, true, "bundle missing required file: missing.bin"},
        {{"folder", std::nullopt, true}, true, ""},
        {{"t.txt", std::string(""), true}, true, ""},
        {{"t.txt", std::string("00"), true}, false, ""},
        {{"t.txt", std::string("00"), true}, true,
         "bundle sha256 mismatch for t.txt: expected 00, got " + abc},
        {{"../t.txt", std::nullopt, true}, true, "invalid bundle file path ../t.txt: unsafe path ../t.txt"},
        {{"/t.txt", std::nullopt, true}, true, "invalid bundle file path /t.txt: unsafe path /t.txt"},
        {{".", std::nullopt, true}, true, "invalid bundle file path .: empty path"},
    };
    // A listed folder without a digest passes, a mismatch is reported only when digests is true,
    // and paths get the extractor's unsafe and empty path checks, wrapped in an invalid bundle
    // file path message.
    for (const Case& c : cases) {
        std::string got;
        try {
            kyo::verify_manifest_files(d.path(), {c.file}, c.digests);
        } catch (const kyo::Error& e) {
            got = e.joined();
        }
        EXPECT_EQ(got, c.error) << c.file.path;
    }
    // An empty file list is accepted.
    EXPECT_NO_THROW(kyo::verify_manifest_files(d.path(), {}, true));
}
