// The bytes an emulated device's socket carries, encoded and decoded in one place for the
// client (DeviceIoControl), the server (DeviceServer) and the peers that test it.
//
// All integers are 32-bit little-endian; one answer per request, in order:
//   request: control code (0), input length (4), input bytes (8), output capacity (8 + input length)
//   answer:  status (0; a Win32 error code, 0 for success), output length (4), output bytes (8)
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/types.h"

namespace platform::posix {

// Longest input and largest output capacity of one request, on both ends.
inline constexpr DWORD kMaxDeviceTransfer = 1u << 20;

struct DeviceRequest {
  DWORD controlCode = 0;
  std::vector<std::uint8_t> input;
  DWORD outputCapacity = 0;
};

struct DeviceAnswer {
  DWORD status = ERROR_SUCCESS;
  std::vector<std::uint8_t> output;  // at most the request's outputCapacity
};

namespace devicewire {

using Bytes = std::span<const std::uint8_t>;

// A request starts with its head; the output capacity follows the input.
inline constexpr std::size_t kRequestHeadSize = 8;
inline constexpr std::size_t kCapacitySize = 4;
// An answer starts with its head; the output follows.
inline constexpr std::size_t kAnswerHeadSize = 8;

struct RequestHead {
  DWORD controlCode = 0;
  DWORD inputLength = 0;
};

struct AnswerHead {
  DWORD status = ERROR_SUCCESS;
  DWORD outputLength = 0;
};

inline void Append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline std::uint32_t Load32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The parts of a request, for peers that send one piece by piece or not at all whole.
inline void AppendRequestHead(std::vector<std::uint8_t>& out, RequestHead head) {
  Append32(out, head.controlCode);
  Append32(out, head.inputLength);
}

inline void AppendCapacity(std::vector<std::uint8_t>& out, DWORD outputCapacity) { Append32(out, outputCapacity); }

inline void AppendRequest(std::vector<std::uint8_t>& out, DWORD controlCode, Bytes input, DWORD outputCapacity) {
  out.reserve(out.size() + kRequestHeadSize + input.size() + kCapacitySize);
  AppendRequestHead(out, {controlCode, static_cast<DWORD>(input.size())});
  out.insert(out.end(), input.begin(), input.end());
  AppendCapacity(out, outputCapacity);
}

inline std::vector<std::uint8_t> EncodeRequest(DWORD controlCode, Bytes input, DWORD outputCapacity) {
  std::vector<std::uint8_t> out;
  AppendRequest(out, controlCode, input, outputCapacity);
  return out;
}

// The head at the front of `bytes`; nothing while fewer bytes than a head are there.
inline std::optional<RequestHead> DecodeRequestHead(Bytes bytes) {
  if (bytes.size() < kRequestHeadSize) return std::nullopt;
  return RequestHead{Load32(bytes.data()), Load32(bytes.data() + 4)};
}

// The output capacity at the front of `bytes` (those after the input).
inline std::optional<DWORD> DecodeCapacity(Bytes bytes) {
  if (bytes.size() < kCapacitySize) return std::nullopt;
  return Load32(bytes.data());
}

struct DecodedRequest {
  DeviceRequest request;
  std::size_t size = 0;  // its bytes on the wire
};

// The request at the front of `bytes`; nothing while it is not whole. The lengths are taken as
// sent: whether they are within kMaxDeviceTransfer is for the receiver to judge.
inline std::optional<DecodedRequest> DecodeRequest(Bytes bytes) {
  const std::optional<RequestHead> head = DecodeRequestHead(bytes);
  if (!head) return std::nullopt;
  const std::size_t size = kRequestHeadSize + std::size_t{head->inputLength} + kCapacitySize;
  if (bytes.size() < size) return std::nullopt;
  const Bytes input = bytes.subspan(kRequestHeadSize, head->inputLength);
  DecodedRequest decoded;
  decoded.request.controlCode = head->controlCode;
  decoded.request.input.assign(input.begin(), input.end());
  decoded.request.outputCapacity = *DecodeCapacity(bytes.subspan(kRequestHeadSize + input.size()));
  decoded.size = size;
  return decoded;
}

inline void AppendAnswer(std::vector<std::uint8_t>& out, DWORD status, Bytes output) {
  out.reserve(out.size() + kAnswerHeadSize + output.size());
  Append32(out, status);
  Append32(out, static_cast<DWORD>(output.size()));
  out.insert(out.end(), output.begin(), output.end());
}

inline std::vector<std::uint8_t> EncodeAnswer(const DeviceAnswer& answer) {
  std::vector<std::uint8_t> out;
  AppendAnswer(out, answer.status, answer.output);
  return out;
}

// The head at the front of `bytes`; nothing while fewer bytes than a head are there. The output
// follows it.
inline std::optional<AnswerHead> DecodeAnswerHead(Bytes bytes) {
  if (bytes.size() < kAnswerHeadSize) return std::nullopt;
  return AnswerHead{Load32(bytes.data()), Load32(bytes.data() + 4)};
}

}  // namespace devicewire
}  // namespace platform::posix
