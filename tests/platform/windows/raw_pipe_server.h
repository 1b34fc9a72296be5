// A pipe server that takes a door's name and answers in bytes of its choosing, framed or not:
// what a process that grabbed the name could send a client.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace ovx::testing {

class RawPipeServer {
 public:
  // Creates an instance of \\.\pipe\<name>, owned by this process's account, and serves one
  // client on a thread of its own: reads whatever it sends, writes `answer` once, and keeps the
  // pipe open until the client closes it or the server is destroyed.
  RawPipeServer(const std::u16string& name, std::string answer);
  ~RawPipeServer();
  RawPipeServer(const RawPipeServer&) = delete;
  RawPipeServer& operator=(const RawPipeServer&) = delete;

  bool Created() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The memory this process has committed, in bytes.
std::size_t CommittedBytes();

}  // namespace ovx::testing
