#pragma once
// Secret bytes: wiped when released, compared in constant time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace selvane::crypto {

// Overwrites memory with zeros in a way the compiler cannot drop.
void cleanse(void* data, std::size_t size);

// Equality whose running time depends only on the lengths, which are public.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// An allocator that wipes every block it releases, so that a vector holding a
// secret leaves nothing behind, also when it grows.
template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const CleansingAllocator&, const CleansingAllocator<U>&) {
    return true;
  }
};

// A byte string holding a secret (decrypted shares and the like).
using SecureBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

// A fixed-size secret: wiped on destruction and when moved from; equality in
// constant time. It has no text form.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() { return bytes_; }
  void wipe() { cleanse(bytes_.data(), N); }

  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return constant_time_equal(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace selvane::crypto
