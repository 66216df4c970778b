#pragma once
// What the single stream does with an answer, decided from its head alone:
// what the part holds and marks, the line, and the answer's status and
// headers. Nothing on disk changes here.
#include <cstdint>
#include <optional>
#include <string>

#include "download/downloader.hpp"
#include "util/http.hpp"

namespace sx {

// The part before the answer, and the line that answers.
struct AnswerContext {
  std::uint64_t offset = 0;    // where the request asked the bytes to start
  std::uint64_t recorded = 0;  // the size the part's side file records; 0: none
  std::uint64_t listed = 0;    // the expected size; 0: unknown
  bool sparse = false;         // a plan's ranges past `offset` are kept
  bool restarted = false;      // the file was started over in this call
  bool digest_listed = false;  // the finished file is checked against a digest
  // A later line may serve a range this one answers with the whole file.
  bool ranges_elsewhere = false;
  // Lines of enough servers disagreed with the part for it to give way.
  bool lines_agree = false;
  std::string mark;  // this line's own version tag on record for the part
};

enum class AnswerAction {
  ReadRefusal,  // 401/403: the body says why
  RangeEnd,     // 416 to a resume: the stated total tells whether the part is whole
  StartOver,    // another version the part gives way to
  Refuse,       // the line is given up; the part stays
  Append,       // a 206 that continues the held bytes (or fills a plan's gap)
  ReadPast,     // the whole file to a ranged request: read past what is held
  Replace,      // the whole file: it takes the part's place from byte 0
};

// Why a line is given up.
enum class Refusal { None, Status, OtherVersion, NotListed, WrongPlace, NoRanges };

struct AnswerDecision {
  AnswerAction action = AnswerAction::Refuse;
  Refusal refusal = Refusal::None;
  std::optional<DownloadError> error;  // Refusal::Status
  // OtherVersion and NotListed: the line's size of the file; WrongPlace:
  // where its bytes start.
  std::uint64_t value = 0;
  // The size of the file by the answer: a 206's stated total, else its length.
  std::optional<std::uint64_t> server_size;
  // ReadPast: the held bytes are compared with the answer's on the way
  // (nothing checks the finished file).
  bool compare = false;
};

// The line tags another version than the one it gave the part's bytes of
// (`mark`, empty when it gave none).
bool mark_differs(const std::string& mark, const HttpHeaders& h);

AnswerDecision decide_answer(const AnswerContext& c, const HttpResponseHead& hd, const std::string& url);

}  // namespace sx
