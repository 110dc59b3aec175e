// Runs of datagrams of one flow moved in one system call each way. With
// receive offload (UDP_GRO) the kernel hands over back-to-back datagrams of
// one sender as one buffer and their size; with segmentation offload
// (UDP_SEGMENT) such a buffer leaves as the same datagrams again. A QUIC
// peer sends and reads its packets that way, and the relay passes the run
// on whole instead of making both ends handle every datagram on its own.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace marlevo::entry::detail {

// What one receive took: `size` bytes of datagrams of `segment` bytes each,
// the last maybe shorter. A plain datagram has segment == size.
struct Train {
  std::size_t size = 0;
  std::size_t segment = 0;
  std::size_t count() const { return segment ? (size + segment - 1) / segment : 0; }
  // The i-th datagram of the run within `buf`.
  std::span<const std::uint8_t> at(std::span<const std::uint8_t> buf, std::size_t i) const {
    std::size_t off = i * segment;
    return buf.subspan(off, std::min(segment, size - off));
  }
};

// Asks the kernel for runs on `fd`; false when it refuses.
bool enableReceiveOffload(int fd);

// One non-blocking receive into `buf`, with the sender's address when
// `from` is given. -1 with errno on failure (EAGAIN: nothing waits); a
// datagram that did not fit is dropped and reported as EAGAIN's next try.
long receiveTrain(int fd, std::span<std::uint8_t> buf, Train& out, sockaddr_storage* from, socklen_t* fromLen);

// Sends datagrams of `segment` bytes from `d` (the last maybe shorter) to
// `to` (nullptr: the connected peer), as few system calls as the kernel
// allows. Returns the bytes sent, a whole number of datagrams, or -1 with
// errno when not even the first left (EAGAIN: the buffer is full). `gso`
// turns off for good where the path has no segmentation offload.
long sendTrain(int fd, std::span<const std::uint8_t> d, std::size_t segment, const sockaddr* to, socklen_t toLen,
               bool& gso);

}  // namespace marlevo::entry::detail
