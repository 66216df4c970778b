// A large part resumed over several connections on a line that gives no tag:
// only the bytes just before the resume point, asked again and compared,
// tell whether the line still serves the version the part holds. Another
// version starts the file over; the same one goes on where the part ends.
#include <fcntl.h>
#include <unistd.h>

#include "download/download_fixture.hpp"
#include "download/segmented.hpp"
#include "download/transfer.hpp"

namespace fs = std::filesystem;
using namespace sx::test;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// [first, last] of a "bytes=a-b" header.
std::pair<std::uint64_t, std::uint64_t> closed_range(const std::string& h) {
  auto dash = h.find('-');
  return {std::stoull(h.substr(6, dash - 6)), std::stoull(h.substr(dash + 1))};
}

// The part as a paused transfer left it: the data's bytes in each [from, to),
// nothing written elsewhere (a sparse file up to `len`).
void put_sparse(const fs::path& p, std::uint64_t len, const std::string& data,
                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& held) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (auto [from, to] : held) EXPECT_TRUE(sx::transfer::write_all(fd, data.data() + from, to - from, from));
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(len)), 0);
  ::close(fd);
}

}  // namespace

TEST_F(DownloadTest, SegmentedResumeOnAnUntaggedLineSamplesTheHeldBytes) {
  route.connections = 8;
  tm.plan_save_interval = 200ms;
  const std::uint64_t size = sx::kSegmentedMinSize + 4321;
  const std::string held_version = blob(size, 60), other_version = blob(size, 61);

  // What the part holds: a prefix the single stream wrote, or chunks of a
  // plan (16 MiB each) with gaps between them. The sample looks at the
  // bytes before the first gap.
  struct Shape {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> held;
    bool planned;
    std::uint64_t held_end;
  };
  const Shape shapes[] = {
      {"a prefix without a plan", {{0, 5 * MiB + 17}}, false, 5 * MiB + 17},
      {"a plan with gaps",
       {{0, 16 * MiB}, {16 * MiB, 19 * MiB + 17}, {32 * MiB, 39 * MiB}},
       true,
       19 * MiB + 17},
  };
  for (auto& shape : shapes) {
    const std::uint64_t held_end = shape.held_end;
    const std::string sample = "bytes=" + std::to_string(held_end - 4096) + "-" + std::to_string(held_end - 1);
    for (bool changed : {false, true}) {
      // Beside a tag another line gave, this line's bytes still have none.
      for (bool beside_a_tag : {false, true}) {
        SCOPED_TRACE(std::string(shape.name) + (changed ? ", another version" : ", the same version") +
                     (beside_a_tag ? ", beside another line's tag" : ""));
        const std::string& served = changed ? other_version : held_version;
        LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, served); });
        fs::remove(dest());
        put_sparse(part(), shape.held.back().second, held_version, shape.held);
        sx::PartMeta meta{size, 0, {}, {}, shape.planned};
        if (beside_a_tag) sx::add_part_mark(meta, sx::url_fingerprint("https://elsewhere/m.bin"), "\"origin\"");
        sx::add_part_mark(meta, sx::url_fingerprint(srv.url("/m.bin")), "");
        sx::save_part_meta(part(), meta);
        if (shape.planned) {
          sx::SegState plan = sx::fresh_seg_plan(size, 0);
          for (auto [from, to] : shape.held) plan.done[from / plan.chunk] = to - from;
          ASSERT_TRUE(sx::seg_plan_consistent(plan, size));
          ASSERT_EQ(sx::seg_contiguous_end(plan), held_end);
          ASSERT_TRUE(sx::save_seg_state(part(), plan));
        }

        auto r = run({{srv.url("/m.bin"), dest(), size}});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_SAME_BYTES(file_text(dest()), served);
        EXPECT_FALSE(fs::exists(part()));

        auto hs = ranges(srv);
        ASSERT_FALSE(hs.empty());
        EXPECT_EQ(hs.front(), sample);
        hs.erase(hs.begin());
        // The further small samples of what is held (the first 64 KiB and a
        // few spread places) come before any connection's range.
        while (!hs.empty() && !hs.front().empty() && hs.front().back() != '-') {
          auto [first, last] = closed_range(hs.front());
          if (last - first + 1 > 64 * 1024) break;
          EXPECT_FALSE(changed) << "another version sampled on after the first difference: " << hs.front();
          hs.erase(hs.begin());
        }
        bool from_zero = false;
        for (auto& h : hs) {
          ASSERT_FALSE(h.empty() || h.back() == '-') << "not a connection's range: " << h;
          auto [first, last] = closed_range(h);
          from_zero = from_zero || first == 0;
          // The same version: no byte the part holds is fetched again.
          if (!changed) {
            for (auto [from, to] : shape.held) EXPECT_FALSE(first < to && last >= from) << h;
          }
        }
        // Another version is fetched whole from its first byte.
        EXPECT_EQ(from_zero, changed);
      }
    }
  }
}
