// The running digest of a part covers its bytes from the first one without a
// gap: bytes written anywhere else (a connection ahead of the others, an
// answer that starts again behind what is covered) are left for the read at
// the end, which then still gives the digest of the file as it lies.
#include "download/download_fixture.hpp"
#include "download/part_digest.hpp"

namespace fs = std::filesystem;
using namespace sx::test;

TEST(PartDigest, TakesOnlyBytesThatContinueWhatItCovers) {
  const std::string data = blob(10000, 40);
  struct Case {
    const char* name;
    std::uint64_t at;  // where the second write lands, after [0, 3000)
    std::uint64_t n;
    bool taken;
  };
  const Case cases[] = {
      {"right after", 3000, 2000, true},
      {"past a gap", 4000, 2000, false},
      {"over what is covered", 2000, 2000, false},
      {"again from the start", 0, 5000, false},
      {"inside what is covered", 1000, 1000, false},
  };
  for (auto& k : cases) [&] {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const fs::path part = dir / "m.bin.part";
    put(part, data);
    sx::PartDigest d(part);
    ASSERT_EQ(d.covered(), 0u);
    d.add(0, data.data(), 3000);
    d.add(k.at, data.data() + k.at, k.n);
    const std::uint64_t covered = k.taken ? k.at + k.n : 3000;
    EXPECT_EQ(d.covered(), covered);
    EXPECT_EQ(d.hex(), sha_of(std::string_view(data).substr(0, covered)));
    // The rest comes from the file: the whole file's digest either way.
    ASSERT_TRUE(d.read_to(data.size()));
    EXPECT_EQ(d.covered(), data.size());
    EXPECT_EQ(d.hex(), sha_of(data));
  }();
}
