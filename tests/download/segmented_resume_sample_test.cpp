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
      for (bool beside_a_tag : {false, true}) [&] {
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
      }();
    }
  }
}

// Several connections left ranges past the part's first gap, and nothing
// vouches for them (no tag, no listed digest). The new version differs in
// such a range, up to its end, and in a gap: keeping the range and filling
// the gaps would install neither version. The comparison looks past the
// first gap too, with a few small requests, over one connection and over
// several; the same version keeps every range.
TEST_F(DownloadTest, UntaggedResumeComparesTheRangesPastTheFirstGap) {
  tm.plan_save_interval = 200ms;
  const std::uint64_t size = 80 * MiB;
  const std::string v1 = blob(size, 62);
  std::string v2 = v1;
  v2.replace(40 * MiB, 4096, blob(4096, 63));
  v2.replace(48 * MiB + 100, 2 * MiB, blob(2 * MiB, 64));
  sx::SegState plan = sx::fresh_seg_plan(size, 0);
  ASSERT_GE(plan.done.size(), 5u);
  const std::uint64_t parts[] = {plan.chunk, 3 * MiB + 17, 0, 1 * MiB};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;
  for (std::size_t k = 0; k < std::size(parts); ++k) {
    plan.done[k] = parts[k];
    if (parts[k] != 0) held.emplace_back(k * plan.chunk, k * plan.chunk + parts[k]);
  }
  ASSERT_TRUE(sx::seg_plan_consistent(plan, size));
  ASSERT_LT(sx::seg_contiguous_end(plan), held.back().first);
  ASSERT_GT(48 * MiB + 100, held.back().first);
  ASSERT_LT(held.back().second, 50 * MiB);
  const std::string tail = "bytes=" + std::to_string(held.back().second - 4096) + "-" +
                           std::to_string(held.back().second - 1);

  for (unsigned connections : {1u, 8u}) {
    for (bool changed : {true, false}) [&] {
      SCOPED_TRACE(std::to_string(connections) + (changed ? " connections, another version" : " connections, the same version"));
      route.connections = connections;
      const std::string& served = changed ? v2 : v1;
      fs::remove(dest());
      LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) { serve_blob(q, c, served); });
      put_sparse(part(), held.back().second, v1, held);
      sx::PartMeta meta{size, 0, {}, {}, true};
      sx::add_part_mark(meta, sx::url_fingerprint("https://elsewhere/m.bin"), "");
      sx::save_part_meta(part(), meta);
      ASSERT_TRUE(sx::save_seg_state(part(), plan));

      auto r = run({{srv.url("/m.bin"), dest(), size}});
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_SAME_BYTES(file_text(dest()), served);

      // The comparison: a bounded few small closed ranges, the last bytes
      // of the range past the gap among them, before the file is asked.
      std::vector<std::string> samples;
      for (auto& h : ranges(srv)) {
        if (h.empty() || h.back() == '-' || closed_range(h).second - closed_range(h).first >= 64 * 1024) break;
        samples.push_back(h);
      }
      EXPECT_LE(samples.size(), 13u);
      if (!changed) {
        EXPECT_NE(std::find(samples.begin(), samples.end(), tail), samples.end());
      }
    }();
  }
}

// However many ranges a plan holds past its first gap, the comparison stays a
// few small requests, each inside bytes the part holds, and the spread places
// fall across all of them rather than before the first gap alone.
TEST(HeldSampleRanges, StayFewAndInsideTheHeldBytes) {
  const std::uint64_t size = 4096 * MiB;
  sx::SegState plan = sx::fresh_seg_plan(size, 0);
  ASSERT_GE(plan.done.size(), 40u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;  // [from, to)
  plan.done[0] = plan.chunk / 2;
  held.emplace_back(0, plan.chunk / 2);
  for (std::size_t k = 2; k < plan.done.size(); k += 2) {
    plan.done[k] = 1 * MiB + k;
    held.emplace_back(sx::seg_chunk_start(plan, k), sx::seg_chunk_start(plan, k) + plan.done[k]);
  }
  const std::uint64_t end = sx::seg_contiguous_end(plan);
  auto rs = sx::transfer::held_sample_ranges(end, &plan);
  EXPECT_LE(rs.size(), 2u + sx::transfer::kHeldRangeSamples + sx::transfer::kHeldSpreadSamples);
  std::size_t past_gap = 0;
  for (auto [a, b] : rs) {
    EXPECT_LE(b - a + 1, 64u << 10);
    bool inside = false;
    for (auto [from, to] : held) inside = inside || (a >= from && b < to);
    EXPECT_TRUE(inside) << a << "-" << b;
    past_gap += a >= held[1].first;
  }
  // The ends of eight ranges past the gap, and the spread places beyond it.
  EXPECT_GE(past_gap, sx::transfer::kHeldRangeSamples + 2);
}
