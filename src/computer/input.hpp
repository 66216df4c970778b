#pragma once
// Synthetic mouse and keyboard input.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace sx {

// A key of the key-name table, or one Unicode character.
struct Key {
  enum class Named { Char, Control, Alt, Shift, Meta, Return, Tab, Escape, Space, Backspace, Delete, Home, End,
                     PageUp, PageDown, Up, Down, Left, Right, F1 };
  Named named = Named::Char;
  int f = 0;                 // F1..F12: 1..12 (named == F1 stands for the F keys)
  char32_t ch = 0;           // when named == Char
  bool operator==(const Key&) const = default;
};

// How far typing a text has got, readable while it runs.
struct TypingProgress {
  std::atomic<std::size_t> typed{0};  // characters sent
  // Whether the application has said that it read every key sent so far:
  // not asked (it cannot say, or keys were sent since), it has, or it was
  // asked and has not answered yet.
  enum class Read { NotAsked, Yes, Awaited };
  std::atomic<Read> read{Read::NotAsked};
};

// One open connection to the input facility. Destroying it releases every
// key and button it pressed and did not release.
class InputConn {
 public:
  virtual ~InputConn() = default;
  // Absolute pointer motion, processed by the server before it returns.
  virtual std::expected<void, std::string> move(std::int32_t x, std::int32_t y) = 0;
  // X button numbers: 1 left, 3 right, 4 wheel up, 5 wheel down.
  virtual std::expected<void, std::string> button(unsigned b, bool press) = 0;
  virtual std::expected<void, std::string> key(const Key& k, bool press) = 0;
  // Types each character (a press and a release of its key), in order,
  // until the text ends, `stop` is requested or a key fails; `progress`
  // counts the characters typed so far. The default types one key at a time.
  virtual std::expected<void, std::string> type_text(std::u32string_view text, const std::stop_token& stop,
                                                     TypingProgress& progress);
};

class InputFacility {
 public:
  virtual ~InputFacility() = default;
  virtual std::expected<std::unique_ptr<InputConn>, std::string> open() = 0;
};

// XTEST on the X display of DISPLAY.
std::unique_ptr<InputFacility> x11_input();

}  // namespace sx
