#pragma once
// Record text written in pieces, so that the text of a large record is never held whole.
#include <cstddef>
#include <string>

#include "lumaret/manifest.h"

namespace lumaret {

// Gathers record text and hands it to the sink in pieces of about a mebibyte; once the sink has
// stopped the writing, nothing more is handed on.
class PieceWriter {
 public:
  static constexpr std::size_t kPiece = 1 << 20;

  explicit PieceWriter(const TextSink& sink) : sink_(sink) { text_.reserve(kPiece + 4096); }
  std::string& text() { return text_; }
  // Hands the gathered text on once it is a piece; false when the writing has stopped.
  bool spill() { return text_.size() < kPiece || hand_on(); }
  // Hands on what is left.
  void finish() {
    if (!text_.empty()) hand_on();
  }

 private:
  bool hand_on() {
    if (going_) going_ = sink_(text_);
    text_.clear();
    return going_;
  }
  const TextSink& sink_;
  std::string text_;
  bool going_ = true;
};

}  // namespace lumaret
