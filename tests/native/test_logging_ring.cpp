// The journal's ring over a plain buffer, and the reading of a journal image
// whose header and frames may be anything a file holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "logging/Ring.hpp"

namespace {

using logging::JournalHeader;
using logging::Ring;

// A header as a maker fills it in, with its ring, in memory.
struct Image {
    explicit Image(std::size_t capacity, bool checked = false) : ring(capacity) {
        std::memcpy(header.magic, logging::journal_signature, sizeof header.magic);
        header.capacity = capacity;
        header.pid = 4242;
        header.checked = checked;
        header.directory_length = 1;
        header.directory[0] = '/';
    }
    JournalHeader header{};
    std::vector<char> ring;  // exactly the capacity, so a read past it is caught under ASan
};

std::vector<std::string> lines(const logging::Batch& batch) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (const auto& record : batch.records) {
        out.emplace_back(batch.text.data() + begin, record.end - begin);
        begin = record.end;
    }
    return out;
}

void append(Ring& ring, const std::string& line) { ring.append(line.data(), line.size()); }

TEST(LoggingRing, RecordsWrapAroundTheEndOfTheRingWhole) {
    Image image(64);
    Ring ring(&image.header, image.ring.data());
    logging::Batch batch;
    // 16 bytes each; the fourth's frame lies at 48, its line runs past the end.
    for (const char* line : {"one-5678", "two-5678"}) append(ring, line);
    ASSERT_TRUE(ring.take(batch));
    ring.release(batch.records.back().tag);
    batch.clear();
    append(ring, "three-78");
    append(ring, "four-678xyz");
    ASSERT_TRUE(ring.take(batch));
    EXPECT_EQ(lines(batch), (std::vector<std::string>{"three-78", "four-678xyz"}));
    EXPECT_EQ(batch.records.back().tag, 72u);
    EXPECT_EQ(ring.used(), 40u);
}

TEST(LoggingRing, UntakeGivesBackWhatWasTakenAndNotReleased) {
    Image image(256);
    Ring ring(&image.header, image.ring.data());
    for (const char* line : {"a", "bb", "ccc"}) append(ring, line);
    logging::Batch batch;
    ASSERT_TRUE(ring.take(batch));
    EXPECT_FALSE(ring.take(batch));  // nothing new
    ring.release(batch.records[0].tag);
    ring.untake();
    batch.clear();
    ASSERT_TRUE(ring.take(batch));
    EXPECT_EQ(lines(batch), (std::vector<std::string>{"bb", "ccc"}));
    EXPECT_EQ(ring.used(), 32u);
}

TEST(LoggingRing, TakeStopsAtAFrameThatClaimsMoreThanWasWritten) {
    Image image(256);
    Ring ring(&image.header, image.ring.data());
    for (const char* line : {"a", "bb"}) append(ring, line);
    const std::uint32_t claimed = 0x7ffffff0u;
    std::memcpy(image.ring.data() + 16, &claimed, sizeof claimed);
    logging::Batch batch;
    ASSERT_TRUE(ring.take(batch));
    EXPECT_EQ(lines(batch), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(ring.take(batch));
    EXPECT_LE(batch.text.capacity(), 250u);
}

TEST(LoggingRing, ReadRingTakesWhatIsNotWrittenOutAndTheAnnouncedAppend) {
    Image image(256);
    Ring ring(&image.header, image.ring.data());
    for (const char* line : {"first", "second", "third"}) append(ring, line);
    ring.release(16);                                     // "first" is in the log
    ring.mark_append(32, logging::AppendPlace{7, 8, 9});  // "second" was being appended
    logging::Recovered out;
    ASSERT_TRUE(logging::read_ring(image.header, image.ring.data(), image.ring.size(), out));
    EXPECT_EQ(out.pid, 4242);
    EXPECT_EQ(lines(out.records), (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(out.appending, 1u);
    EXPECT_EQ(out.place.inode, 8u);
}

// A ring of three records (16, 24 and 24 bytes at 0, 16 and 40), changed as
// a file at a journal's name may be: each is refused, or cut at the first
// record that is not whole, without a read or an allocation past the ring.
struct Forged {
    const char* name;
    bool checked;
    std::function<void(JournalHeader&, std::vector<char>&)> forge;
    bool accepted;
    std::size_t records;
    std::size_t available = 128;
    std::vector<std::string> exactly = {};  // when the lines are not the first `records` as appended
};

void set_size(std::vector<char>& ring, std::size_t frame_at, std::uint32_t size) {
    std::memcpy(ring.data() + frame_at, &size, sizeof size);
}

TEST(LoggingRing, ReadRingRefusesOrCutsForgedImages) {
    const std::vector<Forged> cases = {
        {"whole", false, [](JournalHeader&, std::vector<char>&) {}, true, 3},
        {"wrong magic", false, [](JournalHeader& h, std::vector<char>&) { h.magic[7] = '1'; }, false, 0},
        {"capacity not a power of two", false,
         [](JournalHeader& h, std::vector<char>&) { h.capacity = 96; }, false, 0},
        {"capacity past the format's bound", false,
         [](JournalHeader& h, std::vector<char>&) { h.capacity = std::uint64_t{1} << 40; }, false, 0},
        {"written_out past written", false,
         [](JournalHeader& h, std::vector<char>&) { h.written_out = 72; }, false, 0},
        {"written past the capacity", false,
         [](JournalHeader& h, std::vector<char>&) { h.written = 128 + 8 * 1024; }, false, 0},
        {"offsets not aligned", false, [](JournalHeader& h, std::vector<char>&) { h.written = 63; },
         false, 0},
        {"path longer than the page", false,
         [](JournalHeader& h, std::vector<char>&) { h.directory_length = 5000; }, false, 0},
        {"frame claiming gigabytes", false,
         [](JournalHeader&, std::vector<char>& r) { set_size(r, 16, 0xfffffff0u); }, false, 0},
        {"frame claiming the whole ring", false,
         [](JournalHeader&, std::vector<char>& r) { set_size(r, 16, 128); }, false, 0},
        {"frame claiming gigabytes, checked", true,
         [](JournalHeader&, std::vector<char>& r) { set_size(r, 16, 0xfffffff0u); }, true, 1},
        {"frame past written (torn)", false,
         [](JournalHeader&, std::vector<char>& r) { set_size(r, 40, 17); }, true, 2},
        {"frame of no bytes", false, [](JournalHeader&, std::vector<char>& r) { set_size(r, 16, 0); },
         true, 1},
        {"bad checksum, checked", true, [](JournalHeader&, std::vector<char>& r) { r[24] ^= 1; }, true,
         1},
        {"bad checksum, not checked",
         false,
         [](JournalHeader&, std::vector<char>& r) { r[24] ^= 1; },
         true,
         3,
         128,
         {"short", "liddle-record", "third-record!"}},
        {"image cut short", false, [](JournalHeader&, std::vector<char>&) {}, true, 1, 30},
        {"offsets near the top, wrapping", false,
         [](JournalHeader& h, std::vector<char>& r) {
             // The same records read from far offsets: only their place in the ring counts.
             const std::vector<char> copy = r;
             for (std::size_t i = 0; i < r.size(); ++i) r[(i + 120) % r.size()] = copy[i];
             const std::uint64_t base = (std::uint64_t{1} << 62) + 120;
             h.written_out = base;
             h.written = base + 64;
         },
         true, 3},
    };
    for (const Forged& test : cases) {
        SCOPED_TRACE(test.name);
        Image image(128, test.checked);
        Ring ring(&image.header, image.ring.data());
        for (const char* line : {"short", "middle-record", "third-record!"}) append(ring, line);
        test.forge(image.header, image.ring);
        // Only the positions said to be present exist.
        const std::vector<char> present(image.ring.begin(), image.ring.begin() + test.available);
        logging::Recovered out;
        out.records.text.append(std::string_view("untouched"));
        ASSERT_EQ(logging::read_ring(image.header, present.data(), present.size(), out), test.accepted);
        if (!test.accepted) {
            EXPECT_EQ(std::string(out.records.text.data(), out.records.text.size()), "untouched");
            continue;
        }
        const std::vector<std::string> appended{"short", "middle-record", "third-record!"};
        EXPECT_EQ(lines(out.records),
                  test.exactly.empty()
                      ? std::vector<std::string>(appended.begin(), appended.begin() + test.records)
                      : test.exactly);
        EXPECT_LE(out.records.text.capacity(), std::max<std::size_t>(250, 128));
    }
}

}  // namespace
