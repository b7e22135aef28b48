#pragma once

#include <cstddef>
#include <memory>

namespace lumaret {

// A buffer of a fixed number of bytes whose contents start undefined. The engine's transfer
// buffers are always written (by a read, the decoder or the download) before they are read, so
// filling them with zeros first would only touch every page of them one more time.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t size)
      : bytes_(std::make_unique_for_overwrite<std::byte[]>(size)), size_(size) {}

  [[nodiscard]] std::byte* data() const { return bytes_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::byte* begin() const { return data(); }
  [[nodiscard]] std::byte* end() const { return data() + size_; }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_;
};

}  // namespace lumaret
