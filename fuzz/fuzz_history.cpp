// A history line of any bytes is a record or is refused, never a crash; a
// record read is valid text with blocks that fit it, and written again it
// reads back the same. The search's match always holds its query.
#include "input/history.h"
#include "render/render.h"
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <string>
#include <string_view>

using namespace input;

namespace {

void check_record(std::string_view line) {
    const std::optional<HistoryEntry> entry = decode_record(line);
    if (!entry) return;
    check(render::is_well_formed_utf8(entry->text));
    std::size_t end = 0;
    for (const EntryBlock& block : entry->blocks) {
        check(block.start >= end && block.length > 0 &&
              block.start + block.length <= entry->text.size());
        end = block.start + block.length;
    }
    const std::string record = encode_record(*entry);
    check(record.find('\n') == record.size() - 1);
    const std::optional<HistoryEntry> again =
        decode_record(std::string_view(record).substr(0, record.size() - 1));
    check(again && again->text == entry->text && again->blocks == entry->blocks);
}

// The lines as entries, searched for the first line's bytes.
void check_search(std::string_view data) {
    Entries entries;
    std::string_view query;
    for (std::size_t line = 0, n = 0; line <= data.size(); ++n) {
        const std::size_t cut = std::min(data.find('\n', line), data.size());
        const std::string_view piece = data.substr(line, cut - line);
        if (n == 0) {
            query = piece;
        } else {
            entries.push_back(
                std::make_shared<const HistoryEntry>(HistoryEntry{std::string(piece), {}}));
        }
        line = cut + 1;
    }
    const HistoryView view{entries, 0, {}};
    SearchIndex index(view);
    HistorySearch search(index);
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (query[i] == '<') {
            search.erase();
        } else if (query[i] == '>') {
            search.next();
        } else {
            search.type(query.substr(i, 1));
        }
        if (const auto match = search.match()) {
            check(*match < entries.size());
            check(entries[*match]->text.find(search.query()) != std::string::npos);
        }
        check(index.find_older(search.query(), entries.size()) ==
              find_older(entries, search.query(), entries.size()));
    }
}

}  // namespace

KIRV_FUZZ_UTF8_LOCALE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_record(bytes);
    check_search(bytes);
    return 0;
}
