// The history file: one JSON record per line, opened with O_APPEND and
// written under flock. A writer holds the exclusive lock while it reads what
// others appended, appends its record with one write, and compacts; readers
// hold the shared lock. Compaction writes a new file and renames it over the
// path, so a process that still has the old file open finds, once it holds
// that file's lock, that the path names another file, and reads it afresh.
#include "input/history_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "render/render.h"

namespace input {

HistoryError::HistoryError(int error, const std::string& path)
    : std::runtime_error(path + ": " + std::strerror(error)), error_(error), path_(path) {}

namespace {

// A record is read back only whole: a line with its "\n".
constexpr char record_end = '\n';

// Another process holds a lock only for one read or write; one that holds
// it longer (stopped in the middle) costs this reader or writer the file,
// never the prompt.
constexpr auto lock_patience = std::chrono::seconds(2);
constexpr auto lock_retry = std::chrono::milliseconds(1);

// Reads [from, to) of the file.
bool read_range(int fd, std::uint64_t from, std::uint64_t to, std::string& out) {
    out.resize(static_cast<std::size_t>(to - from));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = pread(fd, &out[done], out.size() - done,
                                static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;  // cut short meanwhile: what is there is read
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

HistoryFile::HistoryFile(std::string path) : path_(std::move(path)) { open(); }

HistoryFile::~HistoryFile() {
    if (fd_ >= 0) close(fd_);
}

void HistoryFile::fail() const { throw HistoryError(errno, path_); }

void HistoryFile::open() {
    // 0600: people type secrets into prompts.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) fail();
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        throw HistoryError(error, path_);
    }
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    from_top_ = true;
}

bool HistoryFile::replaced() const {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) return true;
    return st.st_dev != device_ || st.st_ino != inode_;
}

void HistoryFile::lock(int operation) {
    const auto give_up = std::chrono::steady_clock::now() + lock_patience;
    for (;;) {
        while (flock(fd_, operation | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
                throw HistoryError(error, path_);
            }
            std::this_thread::sleep_for(lock_retry);
        }
        if (!replaced()) return;
        unlock();
        open();
    }
}

void HistoryFile::unlock() { flock(fd_, LOCK_UN); }

void HistoryFile::read_new(EntryList& entries, std::size_t max_entries) {
    struct stat st {};
    if (fstat(fd_, &st) != 0) fail();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < read_to_) from_top_ = true;  // cut short by someone: read again
    std::string bytes;
    if (!read_range(fd_, from_top_ ? 0 : read_to_, size, bytes)) fail();
    if (from_top_) {
        entries.clear();
        read_to_ = 0;
        records_ = 0;
        from_top_ = false;
    }
    std::size_t line = 0;
    for (std::size_t end = bytes.find(record_end); end != std::string::npos;
         end = bytes.find(record_end, line)) {
        // A line that is no record (garbage, or a cut line a later append
        // ended) is skipped.
        if (std::optional<HistoryEntry> entry =
                decode_record(std::string_view(bytes).substr(line, end - line))) {
            entries.add(std::make_shared<const HistoryEntry>(std::move(*entry)),
                        std::numeric_limits<std::size_t>::max());
        }
        ++records_;
        line = end + 1;
    }
    read_to_ += line;
    entries.trim(max_entries);
}

void HistoryFile::sync(EntryList& entries, std::size_t max_entries) {
    // A file that went away leaves the entries as they are.
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0 && errno == ENOENT) return;
    lock(LOCK_SH);
    try {
        read_new(entries, max_entries);
    } catch (...) {
        unlock();
        throw;
    }
    unlock();
}

void HistoryFile::append(EntryList& entries, const EntryPtr& entry, std::size_t max_entries) {
    lock(LOCK_EX);
    try {
        read_new(entries, max_entries);
        if (entries.add(entry, max_entries)) {
            std::string record = encode_record(*entry);
            // A cut last line ends before this record, never inside it.
            struct stat st {};
            if (fstat(fd_, &st) != 0) fail();
            char last = record_end;
            if (st.st_size > 0 && pread(fd_, &last, 1, st.st_size - 1) != 1) fail();
            if (last != record_end) {
                record.insert(record.begin(), record_end);
                ++records_;
            }
            if (!write_all(fd_, record)) fail();
            read_to_ = static_cast<std::uint64_t>(st.st_size) + record.size();
            ++records_;
            if (records_ > 2 * max_entries) compact(entries.entries());
        }
    } catch (...) {
        unlock();
        throw;
    }
    unlock();
}

bool HistoryFile::compact(const Entries& entries) {
    const std::string temp = path_ + ".compact-" + std::to_string(getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string bytes;
    for (const EntryPtr& entry : entries) bytes += encode_record(*entry);
    struct stat st {};
    const bool written = write_all(fd, bytes) && fsync(fd) == 0 && fstat(fd, &st) == 0;
    close(fd);
    if (!written || rename(temp.c_str(), path_.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    // The lock of the old file is held until the new one is open: whoever
    // waits for it then finds the new file.
    const int old = fd_;
    fd_ = -1;
    try {
        open();
    } catch (...) {
        fd_ = old;
        return false;
    }
    close(old);
    from_top_ = false;
    read_to_ = static_cast<std::uint64_t>(st.st_size);
    records_ = entries.size();
    return true;
}

// ---- History -----------------------------------------------------------

HistoryView History::State::snapshot() {
    const std::lock_guard<std::mutex> hold(lock);
    if (file) {
        try {
            file->sync(entries, max_entries);
        } catch (const HistoryError&) {
            // The prompt goes on with what was read before.
        }
    }
    return entries.view();
}

namespace {

EntryPtr repaired_entry(HistoryEntry entry) {
    if (!render::is_well_formed_utf8(entry.text)) {
        entry.text = render::repair_utf8(entry.text);
        entry.blocks.clear();
    }
    return std::make_shared<const HistoryEntry>(std::move(entry));
}

}  // namespace

void History::State::add(HistoryEntry entry) {
    EntryPtr shared = repaired_entry(std::move(entry));
    const std::lock_guard<std::mutex> hold(lock);
    if (file) {
        file->append(entries, shared, max_entries);
    } else {
        entries.add(std::move(shared), max_entries);
    }
}

void History::State::add_quietly(HistoryEntry entry) {
    const EntryPtr shared = repaired_entry(std::move(entry));
    const std::lock_guard<std::mutex> hold(lock);
    try {
        if (file) {
            file->append(entries, shared, max_entries);
            return;
        }
    } catch (const HistoryError&) {
        // Kept in memory all the same.
    }
    entries.add(shared, max_entries);
}

History::History(std::optional<std::string> path, std::size_t max_entries)
    : state_(std::make_unique<State>()) {
    if (max_entries < 1) throw std::invalid_argument("max_entries must be at least 1");
    state_->max_entries = max_entries;
    if (path) {
        state_->file.emplace(std::move(*path));
        state_->file->sync(state_->entries, max_entries);
    }
}

History::~History() = default;

void History::append(const std::string& text) { state_->add({text, {}}); }

std::vector<std::string> History::entries() {
    const HistoryView now = state_->snapshot();
    std::vector<std::string> texts;
    texts.reserve(now.entries.size());
    for (const EntryPtr& entry : now.entries) texts.push_back(entry->text);
    return texts;
}

std::size_t History::size() {
    const std::lock_guard<std::mutex> hold(state_->lock);
    if (state_->file) {
        try {
            state_->file->sync(state_->entries, state_->max_entries);
        } catch (const HistoryError&) {
            // Counted as read before.
        }
    }
    return state_->entries.entries().size();
}

}  // namespace input
