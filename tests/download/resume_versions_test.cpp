// A file whose listing gives no digest changes version (same size) while a
// part of it is held: whatever the tags, the answer and the line, the result
// is one whole version or a plain failure that keeps the part, never a mix.
#include "download/download_fixture.hpp"

namespace fs = std::filesystem;
using namespace sx::test;

TEST_F(DownloadTest, VersionChangeAtAResumeNeverEndsAsAMix) {
  const std::string v1 = blob(5000, 90), v2 = blob(5000, 91);
  enum class Answer { Ranges, Whole, PastTheEnd };
  enum class Line { Same, SameBesideAnother, Other };
  struct Tags {
    const char* name;
    std::string before, now;  // the line's tag for the part's version, and now
  };
  const Tags tags[] = {{"strong", "\"A1\"", "\"B1\""}, {"weak", "W/\"A1\"", "W/\"B1\""}, {"none", "", ""}};
  for (auto& t : tags) {
    for (Answer answer : {Answer::Ranges, Answer::Whole, Answer::PastTheEnd}) {
      for (Line line : {Line::Same, Line::SameBesideAnother, Line::Other}) {
        const bool own_tag = line != Line::Other && !t.before.empty();
        const char* an = answer == Answer::Ranges ? "206" : answer == Answer::Whole ? "200" : "416";
        const char* ln = line == Line::Same ? "same line" : line == Line::Other ? "other line" : "same line beside another";
        SCOPED_TRACE(std::string(t.name) + ", " + an + ", " + ln);
        fs::remove(dest());
        fs::remove(part());
        LoopbackServer srv([&](const LoopRequest& q, LoopConn& c) {
          serve_blob(q, c, v2, {.honor_range = answer != Answer::Whole, .etag = t.now});
        });
        // The part: 3000 bytes of the old version, or all of it for the
        // answer past its end (then without an expected size, so the line
        // is asked at all).
        const bool whole_part = answer == Answer::PastTheEnd;
        const std::uint64_t held = whole_part ? v1.size() : 3000;
        put(part(), v1.substr(0, held));
        sx::PartMeta meta{v1.size(), 0, {}, {}};
        if (line == Line::SameBesideAnother) sx::add_part_mark(meta, sx::url_fingerprint("https://elsewhere/m.bin"), "\"origin\"");
        std::string by = line == Line::Other ? "https://elsewhere/m.bin" : srv.url("/m.bin");
        sx::add_part_mark(meta, sx::url_fingerprint(by), t.before);
        sx::save_part_meta(part(), meta);

        auto r = run({{srv.url("/m.bin"), dest(), whole_part ? 0 : v1.size()}});
        if (r) {
          EXPECT_SAME_BYTES(file_text(dest()), v2);
        } else {
          EXPECT_EQ(r.error().kind, sx::DownloadError::Kind::LineFailed);
          EXPECT_FALSE(fs::exists(dest()));
          EXPECT_SAME_BYTES(file_text(part()), v1.substr(0, held));
        }
        // Where the line's own tag is on record it decides; elsewhere a
        // sample of the bytes held does, before the rest is asked for.
        const std::string rest = "bytes=" + std::to_string(held) + "-";
        const std::string sample = "bytes=" + std::to_string(held - std::min<std::uint64_t>(held, 4096)) + "-" +
                                   std::to_string(held - 1);
        std::vector<std::string> want;
        switch (answer) {
          case Answer::Ranges:
            want = own_tag ? std::vector<std::string>{rest, ""} : std::vector<std::string>{sample, ""};
            break;
          case Answer::Whole:
            want = own_tag ? std::vector<std::string>{rest} : std::vector<std::string>{sample, rest};
            break;
          case Answer::PastTheEnd:
            want = own_tag ? std::vector<std::string>{rest} : std::vector<std::string>{sample, ""};
            break;
        }
        EXPECT_EQ(ranges(srv), want);
        // Only the answer past the end of a part whose line's tag changed
        // leaves a failure; every other case ends as the new version whole.
        EXPECT_EQ(r.has_value(), !(answer == Answer::PastTheEnd && own_tag));
      }
    }
  }
}
