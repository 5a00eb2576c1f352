// History entries, their JSON record, Up and Down, and the Ctrl+R search.
#include "input/history.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "render/render.h"

namespace input {

// Only the newest entry is compared, so A, B, A keeps both A's while A, A keeps one. The entry is
// read before anything else and must not be null. False means the list is unchanged.
bool add_entry(Entries& entries, EntryPtr entry, std::size_t max_entries) {
    if (entry->text.empty() || (!entries.empty() && entries.back()->text == entry->text)) {
        return false;
    }
    entries.push_back(std::move(entry));
    // The oldest entries go first, as many as needed, so every later position shifts down by that
    // number. A position kept from before the call may then name another entry.
    if (entries.size() > max_entries) {
        entries.erase(entries.begin(),
                      entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - max_entries));
    }
    return true;
}

// ---- Writing the record ------------------------------------------------

namespace {

// Bytes from 0x80 up are copied as they are, so the caller has to pass valid UTF-8 for the output
// to be valid JSON.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                // Other controls and DEL escaped: the file stays plain to read.
                if (b < 0x20 || b == 0x7f) {
                    out += "\\u00";
                    out += hex[b >> 4];
                    out += hex[b & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

// The record is a single line: line feeds in the text are escaped, and the only raw one is the
// last byte. Block labels are not written, since decode_record builds them from the text.
std::string encode_record(const HistoryEntry& entry) {
    const bool valid = render::is_well_formed_utf8(entry.text);
    std::string out = "{\"text\": ";
    // The braces, key, quotes and line feed take 13 bytes, so text without escapes or blocks fits
    // in one allocation. Anything longer just grows the string.
    out.reserve(entry.text.size() + 16);
    append_json_string(out, valid ? entry.text : render::repair_utf8(entry.text));
    if (valid && !entry.blocks.empty()) {
        // Repair may move bytes, so the blocks of repaired text are left out.
        out += ", \"blocks\": [";
        for (std::size_t i = 0; i < entry.blocks.size(); ++i) {
            const EntryBlock& block = entry.blocks[i];
            if (i > 0) out += ", ";
            out += "{\"start\": " + std::to_string(block.start) +
                   ", \"length\": " + std::to_string(block.length) + '}';
        }
        out += ']';
    }
    out += "}\n";
    return out;
}

// ---- Reading the record ------------------------------------------------

namespace {

// Encodes one code point in one to four bytes; U+20AC, for example, becomes E2 82 AC. Surrogates
// are not checked here: unicode_escape replaces them before it calls.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::uint32_t replacement_character = 0xFFFD;
// Bounds the recursion that skip_value and members can be driven into by nested input. Values of
// the record start at depth 1, so 16 nested empty arrays are skipped and a 17th makes the whole
// record unreadable.
constexpr int max_depth = 16;

// Just enough JSON for the record: strings, non-negative integers, and
// any other value skipped over. Every read fails soft, as nullopt or false.
class Reader {
public:
    // The reader keeps only a view, so the line must outlive it. The position p_ never passes the
    // end of the view, and hex4 relies on that when it subtracts.
    explicit Reader(std::string_view s) : s_(s) {}

    // A line feed does not count as space: a line handed over with its line feed still on fails
    // the at_end check in decode_record.
    void skip_space() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r')) ++p_;
    }
    bool take(char c) {
        skip_space();
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool at_end() {
        skip_space();
        return p_ == s_.size();
    }
    std::size_t position() const { return p_; }
    void go_back_to(std::size_t p) { p_ = p; }
    // At the end of input this gives NUL, which matches none of the characters callers look for,
    // so they need no separate test for the end.
    char peek() {
        skip_space();
        return p_ < s_.size() ? s_[p_] : '\0';
    }

    // Copies runs of plain bytes in one go and stops at a quote, a backslash or a raw control
    // byte. The control byte or a missing closing quote fails the string. Repair waits until the
    // whole string is read, because a character's bytes may be spread over several runs.
    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        for (;;) {
            const std::size_t run = p_;
            while (p_ < s_.size() && s_[p_] != '"' && s_[p_] != '\\' &&
                   static_cast<unsigned char>(s_[p_]) >= 0x20) {
                ++p_;
            }
            out.append(s_, run, p_ - run);
            if (p_ >= s_.size() || static_cast<unsigned char>(s_[p_]) < 0x20) return std::nullopt;
            if (s_[p_++] == '"') break;
            if (!escape(out)) return std::nullopt;
        }
        if (!render::is_well_formed_utf8(out)) out = render::repair_utf8(out);
        return out;
    }

    // Fifteen digits at most, so the value cannot overflow a 64-bit size_t; a sixteenth digit
    // gives nullopt instead of a cut number. Of "12.5" it reads 12 and leaves ".5", on which the
    // caller's search for a comma or closing brace then fails.
    std::optional<std::size_t> count() {
        skip_space();
        const std::size_t first = p_;
        std::size_t value = 0;
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9' && p_ - first < 15) {
            value = value * 10 + static_cast<std::size_t>(s_[p_++] - '0');
        }
        if (p_ == first || (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9')) return std::nullopt;
        return value;
    }

    // Any value, read and dropped.
    bool skip_value(int depth = 0) {
        if (depth > max_depth) return false;
        switch (peek()) {
            case '"': return string().has_value();
            case '{': return members(depth, [this, depth](const std::string&) {
                return skip_value(depth + 1);
            });
            case '[': return elements([this, depth] { return skip_value(depth + 1); });
            default: break;
        }
        // Numbers, true, null and other bare words are passed over without checking their
        // spelling. A NUL byte ends the word too, as strchr also finds the terminator of its list.
        // No byte consumed is a failure, which is how the trailing comma in "[1,]" is refused.
        const std::size_t first = p_;
        while (p_ < s_.size() && std::strchr(",]} \t\r", s_[p_]) == nullptr) ++p_;
        return p_ > first;
    }

    // "{" members "}", each value read by `member(key)`.
    template <typename Member>
    bool members(int depth, Member member) {
        // The callback must consume exactly the value, leaving the reader before the comma or
        // brace. It is called once per occurrence of a key, so for a repeated key the callback
        // decides what happens. A trailing comma fails because a key has to follow it.
        if (depth > max_depth || !take('{')) return false;
        if (take('}')) return true;
        do {
            const std::optional<std::string> key = string();
            if (!key || !take(':') || !member(*key)) return false;
        } while (take(','));
        return take('}');
    }

    // Unlike members, this has no depth test of its own; nested arrays are bounded because
    // skip_value passes a larger depth for each element.
    template <typename Element>
    bool elements(Element element) {
        if (!take('[')) return false;
        if (take(']')) return true;
        do {
            if (!element()) return false;
        } while (take(','));
        return take(']');
    }

private:
    bool escape(std::string& out) {
        if (p_ >= s_.size()) return false;
        const char c = s_[p_++];
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': return unicode_escape(out);
            default: return false;
        }
    }

    // On a bad digit the position stays part way through the four. That is harmless for a first
    // escape, whose failure ends the string, but a caller that wants to go on has to restore the
    // position itself.
    std::optional<std::uint32_t> hex4() {
        if (s_.size() - p_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[p_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    // A lone surrogate becomes U+FFFD, as invalid UTF-8 does.
    bool unicode_escape(std::string& out) {
        const std::optional<std::uint32_t> first = hex4();
        if (!first) return false;
        std::uint32_t cp = *first;
        // A high surrogate is joined with the low one escaped right after it: D83D and DE00 give
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(p_, 2) == "\\u") {
            const std::size_t mark = p_;
            p_ += 2;
            const std::optional<std::uint32_t> low = hex4();
            if (low && *low >= 0xDC00 && *low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
                p_ = mark;
            }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = replacement_character;
        append_utf8(out, cp);
        return true;
    }

    std::string_view s_;
    std::size_t p_ = 0;
};

// Both numbers must be present, in either order; a repeated key overwrites the earlier value and
// unknown keys are skipped. Whether the range suits the text is for blocks_fit to say, as the text
// may not have been read yet.
std::optional<EntryBlock> read_block(Reader& reader) {
    EntryBlock block;
    bool has_start = false;
    bool has_length = false;
    const bool read = reader.members(1, [&](const std::string& key) {
        if (key == "start" || key == "length") {
            const std::optional<std::size_t> n = reader.count();
            if (!n) return false;
            (key == "start" ? block.start : block.length) = *n;
            (key == "start" ? has_start : has_length) = true;
            return true;
        }
        return reader.skip_value(2);
    });
    if (!read || !has_start || !has_length) return std::nullopt;
    return block;
}

// The position must not exceed the text's size. The end is tested first because there is no byte
// there to look at.
bool is_char_boundary(std::string_view text, std::size_t p) {
    return p == text.size() || !render::is_utf8_continuation(static_cast<unsigned char>(text[p]));
}

// In order, apart, not empty, within the text, on character boundaries.
bool blocks_fit(std::string_view text, const std::vector<EntryBlock>& blocks) {
    std::size_t end = 0;
    for (const EntryBlock& block : blocks) {
        // The start is compared with the size before it is subtracted from it, so the subtraction
        // cannot wrap, and the character tests last see only positions within the text. In 10
        // bytes, start 8 with length 3 fails as only 2 remain. A block may begin exactly where the
        // one before ends.
        if (block.start < end || block.length == 0 || block.start > text.size() ||
            block.length > text.size() - block.start ||
            !is_char_boundary(text, block.start) ||
            !is_char_boundary(text, block.start + block.length)) {
            return false;
        }
        end = block.start + block.length;
    }
    return true;
}

}  // namespace

// Keys may come in any order, since the blocks are checked against the text only after the whole
// record is read. A missing or unreadable text, or anything after the closing brace, gives
// nullopt; bad blocks only leave the entry without blocks.
std::optional<HistoryEntry> decode_record(std::string_view line) {
    Reader reader(line);
    HistoryEntry entry;
    bool has_text = false;
    bool blocks_read = true;
    const bool read = reader.members(0, [&](const std::string& key) {
        if (key == "text") {
            std::optional<std::string> text = reader.string();
            if (!text) return false;
            entry.text = std::move(*text);
            has_text = true;
            return true;
        }
        if (key == "blocks" && reader.peek() == '[') {
            // A block that cannot be read costs the blocks, never the text.
            return reader.elements([&] {
                // read_block may stop anywhere inside a bad block, so the start is remembered and
                // the same value is then skipped as plain JSON. If it is not even that, the whole
                // record fails.
                const std::size_t start = reader.position();
                if (std::optional<EntryBlock> block = read_block(reader)) {
                    entry.blocks.push_back(std::move(*block));
                    return true;
                }
                blocks_read = false;
                reader.go_back_to(start);
                return reader.skip_value(1);
            });
        }
        return reader.skip_value(1);
    });
    if (!read || !has_text || !reader.at_end()) return std::nullopt;
    if (!blocks_read || !blocks_fit(entry.text, entry.blocks)) entry.blocks.clear();
    // The label is made again from the bytes, as the paste made it: a file
    // never puts its own escape sequences on the screen.
    for (EntryBlock& block : entry.blocks) {
        block.label =
            render::paste_label(std::string_view(entry.text).substr(block.start, block.length));
    }
    return entry;
}

// ---- Up and Down -------------------------------------------------------

RecallStep Recall::older(std::size_t count) {
    // Without an index the user is at the draft, one past the newest entry. With three entries,
    // repeated calls select 2, 1, 0 and then give None with the index left at 0. An index beyond a
    // list that has since shrunk gives None too.
    const std::size_t next = index_ ? *index_ : count;
    if (next == 0 || next > count) return RecallStep::None;
    index_ = next - 1;
    return RecallStep::Entry;
}

RecallStep Recall::newer(std::size_t count) {
    if (!index_) return RecallStep::None;
    // Stepping past the newest entry returns to the draft and clears the index, so the next
    // older() starts from the newest again. The comparison also covers an index left beyond a
    // shorter list.
    if (*index_ + 1 >= count) {
        index_.reset();
        return RecallStep::Draft;
    }
    ++*index_;
    return RecallStep::Entry;
}

// ---- Ctrl+R ------------------------------------------------------------

namespace {

bool holds(std::string_view text, std::string_view query) {
    // memmem: a two-way search, fast over long texts.
    return memmem(text.data(), text.size(), query.data(), query.size()) != nullptr;
}

// find_older among the entries [low, before).
std::optional<std::size_t> find_between(const Entries& entries, std::string_view query,
                                        std::size_t low, std::size_t before,
                                        std::optional<std::string_view> unlike) {
    // Comparing before decrementing lets the unsigned index stop cleanly even when low is 0. With
    // low 2 and before 5 it visits 4, 3 and 2.
    for (std::size_t i = std::min(before, entries.size()); i-- > low;) {
        const std::string& text = entries[i]->text;
        if (unlike && text == *unlike) continue;
        if (query.empty() || holds(text, query)) return i;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> find_older(const Entries& entries, std::string_view query,
                                      std::size_t before, std::optional<std::string_view> unlike) {
    return find_between(entries, query, 0, before, unlike);
}

namespace {

// Run k of the entries numbered from `first_number`, as far as they go.
RunPtr make_run(const Entries& entries, std::size_t first_number, std::size_t k) {
    // Entries have running numbers that still count those dropped, so a run's bounds stay fixed
    // while list positions shift; number minus first_number is the position. If run_size were 4
    // and the list held numbers 6 to 10, run 1 would hold 6 and 7, and run 2 would hold 8 to 10.
    auto run = std::make_shared<TextRun>();
    run->first = std::max(k * run_size, first_number);
    const std::size_t end = std::min((k + 1) * run_size, first_number + entries.size());
    std::size_t bytes = 0;
    for (std::size_t n = run->first; n < end; ++n) {
        bytes += entries[n - first_number]->text.size() + 1;
    }
    run->text.reserve(bytes);
    for (std::size_t n = run->first; n < end; ++n) {
        run->starts.push_back(run->text.size());
        run->text += entries[n - first_number]->text;
        // The NUL after each text keeps a query without NUL from matching across two neighbouring
        // entries.
        run->text += '\0';
    }
    // One offset more than there are entries, so the end of the last text is looked up like any
    // other start.
    run->starts.push_back(run->text.size());
    for (const char c : run->text) ++run->counts[static_cast<unsigned char>(c)];
    return run;
}

}  // namespace

bool EntryList::add(EntryPtr entry, std::size_t max_entries) {
    // The limit is lifted here so that add_entry never drops anything itself: trim has to do it,
    // or dropped_ and the runs would no longer agree with the list.
    if (!add_entry(entries_, std::move(entry), std::numeric_limits<std::size_t>::max())) {
        return false;
    }
    const std::size_t count = dropped_ + entries_.size();
    // A run is built once, when its last entry arrives, and before trimming, while its entries are
    // still in the list. If run_size were 4, the eighth entry would build run 1 from numbers 4 to
    // 7.
    if (count % run_size == 0) runs_.push_back(make_run(entries_, dropped_, count / run_size - 1));
    trim(max_entries);
    return true;
}

void EntryList::trim(std::size_t max_entries) {
    if (entries_.size() <= max_entries) return;
    const std::size_t gone = entries_.size() - max_entries;
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(gone));
    dropped_ += gone;
    // A run whose entries are all gone goes too.
    const auto kept = std::find_if(runs_.begin(), runs_.end(), [this](const RunPtr& run) {
        // Dividing first by run_size recovers the run's number even if it began part way. With a
        // run_size of 4 and 6 entries dropped, run 0 ends at 4 and goes, while run 1 ends at 8 and
        // stays whole, its dropped texts included.
        return (run->first / run_size + 1) * run_size > dropped_;
    });
    runs_.erase(runs_.begin(), kept);
}

namespace {

// Sixteen bytes compared at once, by the compiler's vector extension (SSE2
// on x86-64, NEON on ARM).
using Bytes16 = unsigned char __attribute__((vector_size(16)));

Bytes16 load16(const char* at) {
    Bytes16 v;
    // Copying through memcpy allows any alignment. Sixteen readable bytes must follow the address.
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Where in `text` the bytes at offsets a and b could be those of the query
// at a start position: each 16 starts tested at once, the few that pass
// checked whole.
bool holds_by_pairs(std::string_view text, std::string_view query, std::size_t a, std::size_t b) {
    const std::size_t m = query.size();
    // The text must be at least as long as the query, which must not be empty, or this would wrap;
    // run_holds sees to both. Offsets a and b lie within the query.
    const std::size_t starts = text.size() - m + 1;
    Bytes16 want_a;
    Bytes16 want_b;
    for (std::size_t k = 0; k < 16; ++k) {
        want_a[k] = static_cast<unsigned char>(query[a]);
        want_b[k] = static_cast<unsigned char>(query[b]);
    }
    std::size_t p = 0;
    // The last byte loaded is at most p + 15 + m - 1, which this bound keeps inside the text. With
    // 40 bytes and a query of 5 there are 36 starts: two rounds take 0 to 31, and the loop at the
    // end takes 32 to 35.
    for (; p + 16 <= starts; p += 16) {
        const Bytes16 both = (load16(text.data() + p + a) == want_a) &
                             (load16(text.data() + p + b) == want_b);
        std::uint64_t halves[2];
        std::memcpy(halves, &both, sizeof halves);
        if ((halves[0] | halves[1]) == 0) continue;
        for (std::size_t half = 0; half < 2; ++half) {
            // Each passing start is a 0xff byte of its half.
            for (std::uint64_t lanes = halves[half]; lanes != 0;) {
                // Counting zero bits finds the lowest matching byte, 24 zeros meaning lane 3. This
                // relies on little-endian order, where the lowest bits come from the lowest
                // address. The count is undefined for zero, which the loop condition rules out.
                const auto lane = static_cast<unsigned>(__builtin_ctzll(lanes)) / 8;
                if (std::memcmp(text.data() + p + half * 8 + lane, query.data(), m) == 0) {
                    return true;
                }
                lanes &= ~(std::uint64_t{0xff} << (lane * 8));
            }
        }
    }
    for (; p < starts; ++p) {
        if (std::memcmp(text.data() + p, query.data(), m) == 0) return true;
    }
    return false;
}

// Whether `part` of the run holds the query. A run without one of its bytes
// is passed at once; otherwise its two rarest bytes in the run pick the
// places worth a full comparison.
bool run_holds(const TextRun& run, std::string_view part, std::string_view query) {
    // Counts cover the whole run while part may be only a piece of it. A zero therefore rules the
    // query out, but a positive count proves nothing about part.
    const auto count = [&run, query](std::size_t i) {
        return run.counts[static_cast<unsigned char>(query[i])];
    };
    std::size_t rare = 0;
    for (std::size_t i = 1; i < query.size(); ++i) {
        if (count(i) < count(rare)) rare = i;
    }
    if (count(rare) == 0 || part.size() < query.size()) return false;
    if (query.size() == 1) return std::memchr(part.data(), query[0], part.size()) != nullptr;
    // A second offset exists because single-byte queries have already returned. If s, i, z and e
    // occur 90, 70, 3 and 120 times, the query "size" is filtered by z at offset 2 and i at offset
    // 1.
    std::size_t other = rare == 0 ? 1 : 0;
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (i != rare && count(i) < count(other)) other = i;
    }
    return holds_by_pairs(part, query, rare, other);
}

}  // namespace

// Takes the run from the shared ones if they reach that far, else from own_, where it is built at
// first use and kept. The number must not lie before the view's first run, or the subtraction from
// past would wrap. Runs in own_ sit behind pointers, so a returned reference survives a later
// resize.
const TextRun& SearchIndex::run(std::size_t k) {
    const std::vector<RunPtr>& shared = view_.runs;
    const std::size_t first_shared = shared.empty() ? 0 : shared.front()->first / run_size;
    if (!shared.empty() && k >= first_shared && k - first_shared < shared.size()) {
        return *shared[k - first_shared];
    }
    const std::size_t past =
        shared.empty() ? view_.first_number / run_size : first_shared + shared.size();
    if (own_.size() <= k - past) own_.resize(k - past + 1);
    std::unique_ptr<TextRun>& own = own_[k - past];
    if (!own) own = std::make_unique<TextRun>(*make_run(view_.entries, view_.first_number, k));
    return *own;
}

std::optional<std::size_t> SearchIndex::find_older(std::string_view query, std::size_t before,
                                                   std::optional<std::string_view> unlike) {
    const Entries& entries = view_.entries;
    before = std::min(before, entries.size());
    // A NUL would match across the ends of texts; no typed query holds one.
    if (query.empty() || query.find('\0') != std::string_view::npos) {
        return input::find_older(entries, query, before, unlike);
    }
    const std::size_t first = view_.first_number;
    // Goes from the newest run to the oldest, converting positions to numbers and back. If
    // run_size were 4, first 6 and before 5, the first round would search numbers 8 to 10 and the
    // second 6 and 7, after which before is 0.
    while (before > 0) {
        const std::size_t end = first + before;  // numbers below this are searched
        const std::size_t k = (end - 1) / run_size;
        const TextRun& r = run(k);
        const std::size_t low = std::max(k * run_size, first);
        // A shared run may still hold texts the view has dropped, and before may fall inside a
        // run, so only the slice between low and end is searched.
        const std::string_view part(r.text.data() + r.starts[low - r.first],
                                    r.starts[end - r.first] - r.starts[low - r.first]);
        if (run_holds(r, part, query)) {
            // The run only tells that some entry matches; this finds which one. It may still come
            // back empty when every match equals unlike, and the search then moves on to older
            // runs.
            if (const auto found = find_between(entries, query, low - first, before, unlike)) {
                return found;
            }
        }
        before = low - first;
    }
    return std::nullopt;
}

void HistorySearch::type(std::string_view bytes) {
    // The state before the keystroke is saved even when the search has already failed, so that
    // each type() has exactly one erase() to undo it.
    typed_.push_back({query_.size(), match_});
    const bool was_failing = failed();
    query_ += bytes;
    // What holds the longer query holds the shorter: the search goes on
    // from the match, and a failed query stays failed.
    if (was_failing) return;
    // The search starts one above the current match, so that entry is itself tested against the
    // longer query and stays selected if it still fits.
    match_ = index_.find_older(query_, match_ ? *match_ + 1 : index_.entries().size());
}

// Undoes one whole type() call, however many bytes it added, without searching again. Steps made
// by next() since then are undone too: from match 9, typing to 7 and stepping to 4, erase returns
// to 9.
void HistorySearch::erase() {
    if (typed_.empty()) return;
    query_.resize(typed_.back().query_size);
    match_ = typed_.back().match;
    typed_.pop_back();
}

void HistorySearch::next() {
    const std::size_t before = match_ ? *match_ : index_.entries().size();
    if (failed()) return;
    const std::optional<std::string_view> unlike =
        match_ ? std::optional<std::string_view>(index_.entries()[*match_]->text) : std::nullopt;
    // With nothing older to find, the current match stays. Only the text shown now is skipped, so
    // the same text can come up again once a different one has been in between.
    if (const auto older = index_.find_older(query_, before, unlike)) match_ = older;
}

}  // namespace input
