// The syntax checker of the extended JSON codec. A scanner reads JSON text of
// the database's extended dialect one byte at a time and returns, for each
// byte, a scan code that says what the byte does in the text. It keeps no copy
// of the input and builds no values; it records the first syntax error.
//
// The scanner is a table of state operations driven by the caller's loop: the
// current state handles a byte and installs the next state itself. Nesting is
// kept on the parse-state stack, never on the call stack, so there is no depth
// limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qtools::json {

// Scan codes: what the byte just stepped does in the text. Every code from
// codeSkipSpace up marks a byte that is not part of the value's text.
inline constexpr int codeContinue = 0;       // inside a value; nothing to report
inline constexpr int codeBeginLiteral = 1;   // first byte of a string, number, keyword or regular expression
inline constexpr int codeBeginObject = 2;    // "{"
inline constexpr int codeObjectKey = 3;      // ":" after an object key
inline constexpr int codeObjectValue = 4;    // "," after an object member
inline constexpr int codeEndObject = 5;      // "}"
inline constexpr int codeBeginArray = 6;     // "["
inline constexpr int codeArrayValue = 7;     // "," after an array element
inline constexpr int codeEndArray = 8;       // "]"
inline constexpr int codeBeginCtor = 9;      // "(" opening a constructor call
inline constexpr int codeCtorArg = 10;       // "," after a constructor argument
inline constexpr int codeEndCtor = 11;       // ")" closing a constructor call
inline constexpr int codeRegexpPattern = 12; // a byte of a regular expression's pattern
inline constexpr int codeRegexpOptions = 13; // the "/" closing a pattern, or an option letter
inline constexpr int codeSkipSpace = 14;     // insignificant white space
inline constexpr int codeEnd = 15;           // a byte after the complete top-level value
inline constexpr int codeError = 16;         // an error has been recorded

// Parse states: the entries of the parse-state stack.
inline constexpr int inObjectKey = 0;    // inside an object, before or in a key
inline constexpr int inObjectValue = 1;  // inside an object, after the ":"
inline constexpr int inArrayValue = 2;   // inside an array
inline constexpr int inCtorArgs = 3;     // inside the parentheses of a constructor call

//! The scanner's error: its message and the byte count when it was recorded.
struct SyntaxError {
  std::string msg;
  int64_t Offset = 0;

  /// The error's text: the message alone.
  const std::string& Error() const { return msg; }
  bool operator==(const SyntaxError&) const = default;
};

/// The message, so that "%v" of a syntax error is its text.
inline std::string FormatValue(const SyntaxError& e) { return e.msg; }

struct scanner;

//! A fixed state operation: handles one byte (0 to 255) and returns its scan code.
using stateFn = int (*)(scanner& s, int c);

//! A state of the scanner: a fixed state operation, or a keyword matcher made
//! by generateState that still expects letters of a keyword.
class state {
 public:
  constexpr state(stateFn fn = nullptr) : fn_(fn) {}

  /// Handles byte `c` in this state and returns its scan code.
  int operator()(scanner& s, int c) const { return rest_.empty() ? fn_(s, c) : matchLetter(s, c); }

  bool operator==(const state&) const = default;

 private:
  friend state generateState(std::string_view name, std::string_view rest, stateFn next);
  int matchLetter(scanner& s, int c) const;

  stateFn fn_;            // the operation, or for a keyword matcher the state after its last letter
  std::string_view name_;  // the keyword, for the matcher's error message
  std::string_view rest_;  // the letters still expected; empty for a fixed state
};

/// The keyword matcher: `next` itself when `rest` is empty, otherwise a state
/// that expects the first letter of `rest`. `name` and `rest` must outlive
/// the state (the dialect's states pass literals).
state generateState(std::string_view name, std::string_view rest, stateFn next);

//! One scanner. Make it, reset it, step it with every byte of one text (the
//! caller calls `step(s, c)` and stops at the first codeError), then call eof.
struct scanner {
  state step;                      // the current state; states replace it themselves
  bool endTop = false;             // the top-level value is complete
  std::vector<int> parseState;     // open objects, arrays and constructor calls, innermost last
  std::optional<SyntaxError> err;  // the first error; absent until one is recorded
  bool redo = false;               // an undone byte waits to be reported again
  int redoCode = 0;                // the scan code to report again
  state redoState;                 // the state to resume after that report
  int64_t bytes = 0;               // input bytes consumed: counted by the caller, copied into errors

  /// Prepares for a new text: begin-value state, empty stack (storage kept), no error; `bytes` is kept.
  void reset();
  /// Ends the text: codeEnd when it held one complete value, else codeError with the error recorded.
  int eof();
  /// Pushes parse state `p`.
  void pushParseState(int p);
  /// Pops the top parse state and moves to the end of the value it closed.
  void popParseState();
  /// Records "invalid character <c> <context>" at `bytes`, enters the error state and returns codeError.
  int error(int c, std::string_view context);
  /// Takes back the last step so that the next step reports `code` again; aborts on a second undo.
  void undo(int code);
};

/// Byte `c` between single quotes for a message, escaped like a one-character "%q" text.
std::string quoteChar(int c);

}  // namespace qtools::json
