// The history file that several sessions share: JSON Lines, one record per
// entry, appended under a lock and read back where others appended.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "input/history.h"
#include "input/input.h"

namespace input {

// The file edge. Every call throws HistoryError for the path it failed on.
class HistoryFile {
public:
    // Opens the file, created with mode 0600 when it does not exist.
    explicit HistoryFile(std::string path);
    ~HistoryFile();
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    // Brings `entries` up to the file: the records appended since the last
    // look, or the whole file again when another one took its place.
    void sync(EntryList& entries, std::size_t max_entries);
    // Adds the entry to `entries` and, when it was added, to the file, after
    // what others appended; compacts a file grown past twice max_entries.
    void append(EntryList& entries, const EntryPtr& entry, std::size_t max_entries);

private:
    // Opens the path afresh; the next read starts at the top.
    void open();
    // Whether the path now names another file than the one open (or none).
    bool replaced() const;
    // Takes the lock of the file the path names, reopening it as needed.
    void lock(int operation);
    void unlock();
    void read_new(EntryList& entries, std::size_t max_entries);
    // Rewrites the file as `entries`, by an atomic rename; false if it
    // could not be written, the old file then left as it was.
    bool compact(const Entries& entries);
    [[noreturn]] void fail() const;

    std::string path_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::uint64_t read_to_ = 0;  // the file is read up to the end of its last whole line
    std::size_t records_ = 0;    // lines before read_to_
    bool from_top_ = true;       // the next read starts at the top
};

// What a History holds. Its lock guards everything here, as a prompt on
// one thread may end while another thread appends.
struct History::State {
    std::mutex lock;
    EntryList entries;
    std::size_t max_entries = 0;
    std::optional<HistoryFile> file;

    // The entries as they are now, the file's new records read in first;
    // a file that cannot be read leaves them as they were.
    HistoryView snapshot();
    // A submitted text with its blocks; a failing file is never the
    // prompt's failure, so it costs only the file's copy.
    void add_quietly(HistoryEntry entry);
    void add(HistoryEntry entry);
};

}  // namespace input
