// Archive unpacking and the checks of the files a manifest lists.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/bundle.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/tar_reader.hpp"
#include "driver/progress.hpp"

namespace kyo {

namespace fs = std::filesystem;

namespace {

// Unpacks a tar archive into a folder while keeping every written path and link inside it, and
// checks the files a manifest lists against SHA-256 digests. extract_bundle_tar reads entries
// through a progress-counting tar::Reader and cleans each path with clean_relative_path. It opens
// the entry's parent through open_parent_inside, which resolves links and bounds the path, then
// dispatches by entry kind to the unpack_* helpers. Symbolic links get a lexical check when
// unpacked, and every link entry is rechecked on the finished tree by link_resolves_inside, which
// follows chains of links. Fd closes its descriptor on scope exit.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes and reports the close error (data written may be lost).
    int close() {
        // fd_ becomes -1 so the destructor does not close again; the destructor ignores close
        // errors, so writers call this to see them.
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

// Components of `path` split at "/" with empty ones dropped.
std::vector<std::string> split_components(const std::string& path) {
    std::vector<std::string> out;
    size_t pos = 0;
    // pos may reach path.size() so a final component is taken; e.g. "a//b/" gives {"a","b"}, "/x"
    // gives {"x"} and "" gives none.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        if (slash > pos) out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

std::string canonical_text(const fs::path& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    // Fails for a path that does not exist yet, such as a folder the archive has not created.
    if (!r) throw os_error(errno);
    std::string s(r);
    std::free(r);
    return s;
}

bool inside(const std::string& canon, const std::string& root) {
    // The '/' boundary keeps "/tmp/ab" out of "/tmp/a"; root "/" needs its own case because the
    // character after it is never a slash.
    return canon == root || (canon.size() > root.size() && canon.compare(0, root.size(), root) == 0 &&
                             (root == "/" || canon[root.size()] == '/'));
}

// Opens the folder that will hold `rel` (relative to the target) after
// checking that, with links resolved, it lies inside the target.
Fd open_parent_inside(const fs::path& target, const std::string& target_canon, const fs::path& rel) {
    // The parent must already exist: an entry listed before its folder fails in canonical_text.
    const fs::path parent = rel.has_parent_path() ? target / rel.parent_path() : target;
    const std::string canon = canonical_text(parent);
    if (!inside(canon, target_canon))
        throw Error("refusing to write outside the extraction folder " + target_canon);
    // The canonical path that was checked is the one opened, and later calls work relative to this
    // descriptor.
    int fd = ::open(canon.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    return Fd(fd);
}

// Whether a link stored at `rel` with `link_target` stays inside the
// extraction folder after lexical normalisation.
bool link_target_stays_inside(const fs::path& rel, const std::string& link_target) {
    // Absolute and empty targets are refused outright.
    if (link_target.empty() || link_target[0] == '/') return false;
    // Resolution starts at the link's own folder; e.g. rel "a/l" with target "../b" pops "a" and
    // stays inside, while "../../b" underflows and is refused.
    std::vector<std::string> stack = split_components(rel.parent_path().string());
    for (const std::string& c : split_components(link_target)) {
        if (c == ".") continue;
        if (c == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
            continue;
        }
        stack.push_back(c);
    }
    return true;
}

// Whether the symbolic link at `link` (inside the extraction folder whose
// canonical path is `root_canon`) stays inside that folder when it is
// followed, links met on the way included. The lexical check made when a
// link is unpacked cannot see chains ("y" -> ".", then "z" -> "y/..") nor a
// hard link that copies a link to another folder; this check runs on the
// finished tree. A component that does not exist is taken as written.
bool link_resolves_inside(const std::string& root_canon, const fs::path& link) {
    std::string parent;
    try {
        parent = canonical_text(link.parent_path());
    } catch (const Error&) {
        return false;
    }
    // A link whose folder lies outside, or cannot be resolved, is refused.
    if (!inside(parent, root_canon)) return false;
    // floor is the depth of the extraction folder, and ".." may not pop below it. Example with
    // root /r, y -> "." and z -> "y/..": the stack starts as [r]; "y" is a link to ".", so it is
    // dropped; then ".." at depth 1 hits the floor and z is refused.
    const size_t floor = split_components(root_canon).size();
    std::vector<std::string> stack = split_components(parent);
    const auto read_link = [](const std::string& path, std::string& out) {
        std::vector<char> buf(PATH_MAX + 1);
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        // A result filling the whole buffer may be truncated, so it is refused like a read error.
        if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
        out.assign(buf.data(), static_cast<size_t>(n));
        // An absolute target met anywhere in the chain is refused.
        return out[0] != '/';
    };
    std::string target;
    if (!read_link(link.string(), target)) return false;
    std::vector<std::string> todo = split_components(target);  // consumed from the back
    // Reversed so the next component sits at the back, where targets of links met on the way are
    // spliced in.
    std::reverse(todo.begin(), todo.end());
    int hops = 0;
    while (!todo.empty()) {
        const std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == ".") continue;
        if (c == "..") {
            if (stack.size() <= floor) return false;
            stack.pop_back();
            continue;
        }
        stack.push_back(c);
        std::string cur;
        // The absolute path walked so far, rebuilt for each component so that lstat sees
        // intermediate links.
        for (const std::string& part : stack) cur += "/" + part;
        struct stat st;
        // A component that is missing or not a link is kept as written.
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        // More than 40 link hops counts as a loop and is refused.
        if (++hops > 40 || !read_link(cur, target)) return false;
        // The link component is dropped so its target resolves relative to the link's folder.
        stack.pop_back();
        std::vector<std::string> more = split_components(target);
        // Spliced in reverse so the target's first component is taken next.
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    return true;
}

void set_times(int dirfd, const char* name, std::int64_t mtime, int flags) {
    struct timespec ts[2];
    // Access and modification time both get the entry's whole-second mtime.
    ts[0].tv_sec = static_cast<time_t>(mtime);
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    if (::utimensat(dirfd, name, ts, flags) != 0) throw os_error(errno);
}

void unpack_directory(int pfd, const std::string& name, const tar::Entry& e) {
    // Owner read/write/search always, so every folder can be removed later.
    const mode_t mode = static_cast<mode_t>((e.mode & 0777) | 0700);
    // Created owner-only; the final mode is applied after the checks for an existing entry.
    if (::mkdirat(pfd, name.c_str(), 0700) != 0) {
        if (errno != EEXIST) throw os_error(errno);
        struct stat st;
        if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw os_error(errno);
        // A link to a folder is kept without a mode change; it is checked with the other links
        // once the tree is complete.
        if (S_ISLNK(st.st_mode)) {
            // A link (inside the folder) to a folder is accepted as it is.
            if (::fstatat(pfd, name.c_str(), &st, 0) != 0) throw os_error(errno);
            if (!S_ISDIR(st.st_mode)) throw os_error(EEXIST);
            return;
        }
        // Any other existing non-folder is a conflict.
        if (!S_ISDIR(st.st_mode)) throw os_error(EEXIST);
    }
    if (::fchmodat(pfd, name.c_str(), mode, 0) != 0) throw os_error(errno);
}

void unpack_symlink(int pfd, const std::string& name, const fs::path& rel, const tar::Entry& e) {
    if (!e.has_link_name) throw Error("link entry has no link name");
    // Lexical check at unpack time; chains through other links are caught later by
    // link_resolves_inside.
    if (!link_target_stays_inside(rel, e.link_name))
        throw Error("refusing link target " + e.link_name + " that leaves the extraction folder");
    if (::symlinkat(e.link_name.c_str(), pfd, name.c_str()) != 0) {
        // An existing entry of that name is unlinked once and the link is made again; unlinkat
        // without AT_REMOVEDIR fails on a folder, which stops the entry.
        if (errno != EEXIST) throw os_error(errno);
        if (::unlinkat(pfd, name.c_str(), 0) != 0) throw os_error(errno);
        if (::symlinkat(e.link_name.c_str(), pfd, name.c_str()) != 0) throw os_error(errno);
    }
    // AT_SYMLINK_NOFOLLOW sets the link's own times, not its target's.
    set_times(pfd, name.c_str(), e.mtime, AT_SYMLINK_NOFOLLOW);
}

void unpack_hard_link(int pfd, const std::string& name, const fs::path& target, const std::string& target_canon,
                      const tar::Entry& e) {
    if (!e.has_link_name) throw Error("link entry has no link name");
    // The source path is cleaned like any entry path, and its folder is opened with the inside
    // check.
    const fs::path src_rel = clean_relative_path(e.link_name);
    Fd sfd = open_parent_inside(target, target_canon, src_rel);
    const std::string src_name = src_rel.filename().string();
    // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself when the source is one,
    // copying it into another folder; this is why hard links are rechecked too.
    if (::linkat(sfd.get(), src_name.c_str(), pfd, name.c_str(), 0) != 0) throw os_error(errno);
}

void unpack_file(int pfd, const std::string& name, tar::Reader& reader, const tar::Entry& e) {
    // O_EXCL together with O_NOFOLLOW means an existing file or link at the name is never written
    // through.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(pfd, name.c_str(), flags, 0600);
    // An existing entry is removed and the open is retried once; a folder there makes unlinkat
    // fail.
    if (fd < 0 && errno == EEXIST) {
        if (::unlinkat(pfd, name.c_str(), 0) != 0) throw os_error(errno);
        fd = ::openat(pfd, name.c_str(), flags, 0600);
    }
    if (fd < 0) throw os_error(errno);
    Fd out(fd);
    // Data is copied in 1 MiB chunks until read_data returns 0 at the end of this entry's data.
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (;;) {
        const size_t n = reader.read_data(buf.get(), 1 << 20);
        if (n == 0) break;
        if (!write_all_fd(out.get(), buf.get(), n)) throw os_error(errno);
    }
    struct timespec ts[2];
    // An mtime of 0 is stored as 1.
    ts[0].tv_sec = static_cast<time_t>(e.mtime == 0 ? 1 : e.mtime);
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    if (::futimens(out.get(), ts) != 0) throw os_error(errno);
    // The mode is set after writing, on the open descriptor, so the file stays 0600 while it is
    // filled; bits above 0777 are dropped.
    if (::fchmod(out.get(), static_cast<mode_t>(e.mode & 0777)) != 0) throw os_error(errno);
    // close is checked because a late write error can show up there.
    if (out.close() != 0) throw os_error(errno);
}

}  // namespace

fs::path clean_relative_path(std::string_view path, std::string_view what) {
    const std::string text(path);
    // Example: "./a//b/." gives "a/b"; "/a" and "a/../b" throw "unsafe", and "." or "" throw
    // "empty".
    if (!text.empty() && text[0] == '/') throw Error("unsafe " + std::string(what) + " " + text);
    fs::path out;
    for (const std::string& c : split_components(text)) {
        if (c == ".") continue;
        if (c == "..") throw Error("unsafe " + std::string(what) + " " + text);
        out /= c;
    }
    if (out.empty()) throw Error("empty " + std::string(what));
    return out;
}

namespace {

std::string lower_hex(const unsigned char* md, unsigned int len) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first, so byte 0x3c becomes "3c".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

}  // namespace

std::string sha256_hex(const void* data, size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // One-shot digest of the whole buffer.
    EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
    return lower_hex(md, len);
}

std::string sha256_file_hex(const fs::path& path, bool count_progress) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("open " + path.string(), os_error(errno));
    Fd in(fd);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("sha256 init failed");
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (;;) {
        // One chunk of up to 1 MiB per round, counted like CountingReader.
        size_t got = 0;
        bool end = false;
        // Short reads are collected until the chunk is full, so progress is counted in whole 1 MiB
        // chunks except the last.
        while (got < (1u << 20)) {
            ssize_t r = ::read(in.get(), buf.get() + got, (1u << 20) - got);
            if (r < 0) {
                // An interrupted read is retried.
                if (errno == EINTR) continue;
                throw Error("read " + path.string(), os_error(errno));
            }
            if (r == 0) {
                // A zero read marks the end; the partial chunk read so far is still hashed below.
                end = true;
                break;
            }
            got += static_cast<size_t>(r);
        }
        if (got) {
            if (count_progress) progress::add_bytes(got);
            EVP_DigestUpdate(ctx.get(), buf.get(), got);
        }
        if (end) break;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return lower_hex(md, len);
}

void extract_bundle_tar(const fs::path& archive, const fs::path& target) {
    // The archive is read through CountingReader, so unpacking feeds the progress counters.
    progress::CountingReader in = with_context("open bundle " + archive.string(),
                                               [&] { return progress::CountingReader::open(archive.string()); });
    // The target must already exist; its canonical path bounds every later inside check.
    const std::string target_canon = canonical_text(target);
    tar::Reader reader(in);
    // Entries that made a link (symbolic, or a hard link that may copy one),
    // checked once the tree is complete.
    std::vector<std::pair<std::string, fs::path>> links;
    for (;;) {
        std::optional<tar::Entry> entry;
        try {
            entry = reader.next();
        } catch (const tar::Reader::HeaderError& e) {
            // Header and path errors from the reader become bundle errors.
            throw Error("read bundle tar entry", Error(e.message));
        } catch (const tar::Reader::PathError& e) {
            throw Error("read bundle tar entry path", Error(e.message));
        }
        if (!entry) break;
        const tar::Entry& e = *entry;
        // Absolute paths and ".." components stop extraction before anything is written for the
        // entry.
        const fs::path rel = clean_relative_path(e.path);
        // Errors raised while writing the entry carry its path as context.
        with_context("extract bundle entry " + e.path, [&] {
            Fd pfd = open_parent_inside(target, target_canon, rel);
            const std::string name = rel.filename().string();
            switch (e.kind) {
                case tar::EntryKind::Directory: unpack_directory(pfd.get(), name, e); break;
                case tar::EntryKind::SymLink: unpack_symlink(pfd.get(), name, rel, e); break;
                case tar::EntryKind::HardLink: unpack_hard_link(pfd.get(), name, target, target_canon, e); break;
                case tar::EntryKind::Regular: unpack_file(pfd.get(), name, reader, e); break;
            }
        });
        // Recorded after a successful unpack; the final checks need the whole tree, since a later
        // entry can change where an earlier link leads.
        if (e.kind == tar::EntryKind::SymLink || e.kind == tar::EntryKind::HardLink) links.emplace_back(e.path, rel);
    }
    for (const auto& [entry_path, rel] : links) {
        const fs::path at = target / rel;
        struct stat st;
        // A hard link to a regular file is not a link on disk and is skipped; only what is now a
        // symbolic link is followed.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (!link_resolves_inside(target_canon, at)) {
            std::error_code ec;
            // read_symlink errors are ignored because the text only goes into the message.
            const std::string t = fs::read_symlink(at, ec).string();
            throw Error("extract bundle entry " + entry_path,
                        Error("refusing link target " + t + " that leaves the extraction folder"));
        }
    }
}

void verify_manifest_files(const fs::path& root, const std::vector<BundleFile>& files, bool check_digests) {
    for (const BundleFile& f : files) {
        // Each listed path must be relative and free of ".."; the error names the manifest entry.
        const fs::path rel = with_context("invalid bundle file path " + f.path, [&] { return clean_relative_path(f.path); });
        const fs::path p = root / rel;
        struct stat st;
        // stat follows links; any stat failure counts as missing, which is an error only for
        // required files.
        if (::stat(p.c_str(), &st) != 0) {
            if (f.required) throw Error("bundle missing required file: " + f.path);
            continue;
        }
        // No digest, an empty one or check_digests false skips hashing.
        if (!check_digests || !f.sha256 || f.sha256->empty()) continue;
        const std::string got_hex = sha256_file_hex(p, true);
        std::string want = *f.sha256;
        // The expected digest is lowercased in ASCII so that upper-case hex in the manifest
        // matches; the message still shows it as written.
        for (char& c : want)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (want != got_hex)
            throw Error("bundle sha256 mismatch for " + f.path + ": expected " + *f.sha256 + ", got " + got_hex);
    }
}

}  // namespace kyo
