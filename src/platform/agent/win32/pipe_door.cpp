/*
 * Carries messages of byte strings over a local Windows named pipe, between a server that takes
 * many clients and a client that checks who serves it. A message is a little-endian 32-bit part
 * count, then for each part a 64-bit length and its bytes. On the server an acceptor thread makes
 * an instance, waits for a client and starts a reader and a writer thread for it. Readers fill a
 * shared inbox, which Poll empties in batches; Send queues into one connection's outbox, which its
 * writer empties. Poll also ends connections that have gone. The client checks the server
 * process's account and the pipe's owner, then reads on its own thread into an inbox that Receive
 * takes from.
 */
#include "platform/agent/pipe_door.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "windows_api.h"
// After <windows.h>: security descriptors in SDDL and reading them back.
#include <aclapi.h>
#include <sddl.h>

namespace platform::agent {
namespace {

// A message has at most this many parts; the broker's have two.
constexpr std::uint32_t kMaxParts = 64;
// Each ReadFile or WriteFile moves at most 1 MiB, so the count always fits a DWORD.
constexpr std::size_t kChunkBytes = 1 << 20;
// Both the in and out buffer sizes given to CreateNamedPipeW.
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// A part's buffer starts at this size and doubles as its bytes arrive: a peer that announces a
// large part and sends little makes the reader hold little.
constexpr std::size_t kFirstReadBytes = 64 * 1024;
// Messages of one client the server holds before Poll takes them; its pipe waits beyond.
constexpr std::size_t kUnpolledPerClient = 8;

// Moves `size` bytes through the pipe (overlapped, waiting for each step). False when the pipe
// broke, the other end left, or the transfer was cancelled.
bool Transfer(bool write, HANDLE pipe, HANDLE event, char* data, std::size_t size, const std::atomic<bool>& closing) {
  // closing is checked before each chunk; a chunk already pending is ended by CancelIoEx in
  // StopPipeThreads, which makes GetOverlappedResult fail.
  while (size > 0) {
    if (closing) return false;
    const DWORD chunk = static_cast<DWORD>(std::min(size, kChunkBytes));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    const BOOL started = write ? ::WriteFile(pipe, data, chunk, nullptr, &overlapped)
                               : ::ReadFile(pipe, data, chunk, nullptr, &overlapped);
    // ERROR_IO_PENDING means the operation runs on in the background; any other failure ends the
    // transfer.
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
    DWORD done = 0;
    // TRUE waits for the operation to complete; a result of zero bytes is taken as the peer having
    // left.
    if (!::GetOverlappedResult(pipe, &overlapped, &done, TRUE) || done == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}

// One message, or nothing when the pipe ended or the message (as announced) is over `maxBytes`
// in all. May throw std::bad_alloc.
std::optional<PipeParts> ReadMessage(HANDLE pipe, HANDLE event, std::size_t maxBytes, const std::atomic<bool>& closing) {
  char countBytes[4];
  if (!Transfer(false, pipe, event, countBytes, sizeof countBytes, closing)) return std::nullopt;
  const std::uint32_t count = boost::endian::load_little_u32(reinterpret_cast<const unsigned char*>(countBytes));
  // A count over kMaxParts is refused before any part is read.
  if (count > kMaxParts) return std::nullopt;
  PipeParts parts;
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    char lengthBytes[8];
    if (!Transfer(false, pipe, event, lengthBytes, sizeof lengthBytes, closing)) return std::nullopt;
    const std::uint64_t length = boost::endian::load_little_u64(reinterpret_cast<const unsigned char*>(lengthBytes));
    // total never exceeds maxBytes, so the subtraction cannot wrap. Example: with maxBytes 100 and
    // total 60, a part announcing 41 is refused.
    if (length > maxBytes - total) return std::nullopt;
    std::string text;
    while (text.size() < length) {
      const std::size_t have = text.size();
      // Example for a 300 KiB part: steps of 64, 64, 128 and then the last 44 KiB.
      const std::size_t step = std::min(static_cast<std::size_t>(length) - have, std::max(have, kFirstReadBytes));
      text.resize(have + step);
      if (!Transfer(false, pipe, event, text.data() + have, step, closing)) return std::nullopt;
    }
    total += text.size();
    parts.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  return parts;
}

std::size_t MessageBytes(const PipeParts& parts) {
  std::size_t bytes = 0;
  for (const auto& part : parts) bytes += part->size();
  return bytes;
}

// Each string is copied into a part of its own.
PipeParts Shared(const std::vector<std::string>& texts) {
  PipeParts parts;
  for (const auto& text : texts) parts.push_back(std::make_shared<const std::string>(text));
  return parts;
}

bool WriteMessage(HANDLE pipe, HANDLE event, const PipeParts& parts, const std::atomic<bool>& closing) {
  unsigned char countBytes[4];
  // The count goes out as 32 bits; a reader refuses more than kMaxParts.
  boost::endian::store_little_u32(countBytes, static_cast<std::uint32_t>(parts.size()));
  if (!Transfer(true, pipe, event, reinterpret_cast<char*>(countBytes), sizeof countBytes, closing)) return false;
  for (const auto& part : parts) {
    unsigned char lengthBytes[8];
    boost::endian::store_little_u64(lengthBytes, part->size());
    if (!Transfer(true, pipe, event, reinterpret_cast<char*>(lengthBytes), sizeof lengthBytes, closing)) return false;
    // The const_cast only fits Transfer's signature; writing reads the buffer.
    if (!Transfer(true, pipe, event, const_cast<char*>(part->data()), part->size(), closing)) return false;
  }
  return true;
}

// Ends the threads doing I/O on `pipe`: a cancel can come between two of their transfers, so it
// is repeated until they are done.
void StopPipeThreads(HANDLE pipe, std::vector<std::thread*> threads, const std::vector<const std::atomic<bool>*>& done) {
  // A cancel reaches only I/O that is pending at that moment, so it is repeated every 5 ms until
  // each thread has set its done flag.
  while (std::any_of(done.begin(), done.end(), [](const std::atomic<bool>* flag) { return !*flag; })) {
    ::CancelIoEx(pipe, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joining comes after every done flag is set, so no join waits on pipe I/O.
  for (auto* thread : threads) {
    if (thread->joinable()) thread->join();
  }
}

// After a failed open of `path` with `error`: waits (up to `left`) for an instance to take a
// client, true when one may now. The server makes its next instance once the last one is taken;
// meanwhile an open fails as if every instance were busy, or (Wine) as if there were no door.
bool AwaitInstance(const std::u16string& path, DWORD error, std::chrono::milliseconds left) {
  // No time left: the caller gives up.
  if (left.count() <= 0) return false;
  if (error == ERROR_PIPE_BUSY) {
    ::WaitNamedPipeW(win32::Wide(path.c_str()), static_cast<DWORD>(left.count()));
    return true;
  }
  if (error != ERROR_FILE_NOT_FOUND) return false;
  // The retry comes after at most 20 ms, or sooner when less time is left.
  std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
  return true;
}

std::string Identity(std::uint64_t number) {
  // The identity is the counter's 8 bytes in native byte order; it is a map key, not text.
  return std::string(reinterpret_cast<const char*>(&number), sizeof number);
}

// SID strings are ASCII ("S-1-5-18").
std::string SidForLine(const std::u16string& sid) { return std::string(sid.begin(), sid.end()); }

std::optional<std::u16string> SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  // The string is copied before the buffer the system allocated is freed.
  std::u16string result(reinterpret_cast<const char16_t*>(text));
  ::LocalFree(text);
  return result;
}

// The account a process runs as.
std::optional<std::u16string> ProcessAccount(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  std::optional<std::u16string> account;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  // The size check covers a first call that failed and left size at zero.
  if (size >= sizeof(TOKEN_USER) && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    account = SidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
  }
  ::CloseHandle(token);
  return account;
}

std::optional<std::u16string> ObjectOwner(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // owner points into descriptor, so its text is made before the descriptor is freed.
  auto text = owner != nullptr ? SidText(owner) : std::nullopt;
  ::LocalFree(descriptor);
  return text;
}

// Who serves the pipe a client opened, or the reason it cannot be told.
std::optional<PipeDoorServerAccount> ServerAccount(HANDLE pipe, std::string* reason) {
  PipeDoorServerAccount account;
  ULONG processId = 0;
  // This is the process at the other end of the pipe this client opened.
  if (!::GetNamedPipeServerProcessId(pipe, &processId)) {
    *reason = "the pipe's server process is unknown (error " + std::to_string(::GetLastError()) + ")";
    return std::nullopt;
  }
  account.processId = processId;
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) {
    *reason = "the pipe's server process " + std::to_string(processId) + " cannot be opened (error " +
              std::to_string(::GetLastError()) + ")";
    return std::nullopt;
  }
  auto user = ProcessAccount(process);
  ::CloseHandle(process);
  // The owner is read from the pipe object itself, not from the process.
  auto owner = ObjectOwner(pipe);
  if (!user || !owner) {
    *reason = "the account of the pipe's server or owner cannot be read";
    return std::nullopt;
  }
  account.user = std::move(*user);
  account.owner = std::move(*owner);
  return account;
}

}  // namespace

std::u16string PipeDoorPath(const std::u16string& name) { return u"\\\\.\\pipe\\" + name; }

// A door whose instances are all busy exists too; waiting for one takes no instance.
bool PipeDoorExists(const std::u16string& name) {
  const std::u16string path = PipeDoorPath(name);
  // With a timeout of 1 ms a free instance gives true; ERROR_SEM_TIMEOUT means the door exists
  // with every instance busy; other errors, such as no such name, give false.
  return ::WaitNamedPipeW(win32::Wide(path.c_str()), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT;
}

struct PipeDoorServer::State {
  struct Connection {
    // Closed by End, once both threads have finished.
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::string identity;
    std::mutex mutex;
    std::condition_variable wake;
    // Messages waiting for the writer; guarded by mutex and bounded by maxWaiting in Send.
    std::deque<PipeParts> outbox;
    // Set by End; stops both threads and any transfer they are making.
    std::atomic<bool> closing{false};
    // Set when the reader or the writer finds the pipe ended; Poll removes gone connections and
    // ends them.
    std::atomic<bool> gone{false};
    // readerDone and writerDone are the last things each thread sets, so StopPipeThreads can then
    // join it.
    std::atomic<bool> readerDone{false};
    std::atomic<bool> writerDone{false};
    std::size_t unpolled = 0;  // its messages in the inbox; guarded by State::mutex
    std::thread reader;
    std::thread writer;
  };

  struct Arrival {
    // The shared pointer keeps the connection alive while its message waits in the inbox.
    std::shared_ptr<Connection> from;
    PipeParts parts;
    std::size_t bytes = 0;
  };

  // Bounds one message, and the inbox's bytes that readers wait on in WaitForRoom.
  std::size_t maxMessageBytes = 0;
  // The most messages one connection's outbox holds before Send answers kFull.
  std::size_t maxWaiting = 0;
  PipeDoorCrowding crowding;
  std::u16string path;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  HANDLE stopEvent = nullptr;
  HANDLE wakeEvent = nullptr;
  // The first instance, made in Open and taken over by Accept on its first turn.
  HANDLE nextPipe = INVALID_HANDLE_VALUE;
  std::thread acceptor;
  bool open = false;

  std::mutex mutex;  // guards everything below
  std::condition_variable drained;  // the inbox got room, or a connection is closing
  std::deque<Arrival> inbox;
  std::size_t inboxBytes = 0;
  // Set each time a reader ends; Poll reports it and clears it.
  bool departed = false;
  std::map<std::string, std::shared_ptr<Connection>> connections;
  // Incremented before use, so the first identity is 1.
  std::uint64_t nextIdentity = 0;

  HANDLE CreateInstance(bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes the first create fail if another process already holds
    // the name. PIPE_REJECT_REMOTE_CLIENTS keeps clients on other machines out.
    return ::CreateNamedPipeW(win32::Wide(path.c_str()),
                              PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &attributes);
  }

  void Accept() {
    // Manual-reset event for the overlapped connect.
    const HANDLE connected = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    while (::WaitForSingleObject(stopEvent, 0) != WAIT_OBJECT_0) {
      HANDLE pipe = nextPipe;
      nextPipe = INVALID_HANDLE_VALUE;
      // The next instance is made only after the previous one has taken a client, which is why
      // clients see the door as busy or missing in between.
      if (pipe == INVALID_HANDLE_VALUE) pipe = CreateInstance(false);
      if (pipe == INVALID_HANDLE_VALUE) {
        ::WaitForSingleObject(stopEvent, 100);
        continue;
      }
      OVERLAPPED overlapped{};
      overlapped.hEvent = connected;
      bool ok = ::ConnectNamedPipe(pipe, &overlapped) != FALSE;
      const DWORD error = ::GetLastError();
      if (!ok && error == ERROR_IO_PENDING) {
        const HANDLE waits[] = {connected, stopEvent};
        // On stop, the pending connect is cancelled and awaited before the handle closes, because
        // the OVERLAPPED lives on this stack.
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe, &overlapped);
          DWORD ignored = 0;
          ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
          ::CloseHandle(pipe);
          break;
        }
        DWORD ignored = 0;
        ok = ::GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != FALSE;
      } else if (!ok && error == ERROR_PIPE_CONNECTED) {
        ok = true;
      }
      if (!ok) {
        ::CloseHandle(pipe);
        continue;
      }
      Start(pipe);
    }
    ::CloseHandle(connected);
  }

  void Start(HANDLE pipe) {
    auto connection = std::make_shared<Connection>();
    connection->pipe = pipe;
    {
      std::lock_guard lock(mutex);
      // Only connections not yet gone are counted; gone ones stay in the map until Poll removes
      // them.
      const auto serving = std::count_if(connections.begin(), connections.end(),
                                         [](const auto& entry) { return !entry.second->gone; });
      // Example: with maxClients 4 and four serving, a fifth client is refused.
      if (static_cast<std::size_t>(serving) >= crowding.maxClients) {
        connection.reset();
      } else {
        connection->identity = Identity(++nextIdentity);
        connections.emplace(connection->identity, connection);
      }
    }
    if (!connection) {
      Refuse(pipe);
      return;
    }
    // Each thread holds its own copy of the shared pointer, so the connection outlives its removal
    // from the map.
    connection->reader = std::thread([this, connection] { Read(connection); });
    connection->writer = std::thread([connection] { Write(*connection); });
  }

  // A client beyond the limit is told so and let go; the others are served on.
  void Refuse(HANDLE pipe) {
    if (!crowding.refusal.empty()) {
      const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      // Nothing can cancel a refusal; its message is short and the buffer is empty.
      const std::atomic<bool> never{false};
      // A new pipe's buffer is empty: a short refusal is written at once.
      WriteMessage(pipe, event, Shared(crowding.refusal), never);
      ::CloseHandle(event);
    }
    // Closed, not disconnected: the client still reads what was written before it sees the end.
    ::CloseHandle(pipe);
  }

  // Waits until the inbox has room for another message of `connection`; false once it closes.
  bool WaitForRoom(Connection& connection) {
    std::unique_lock lock(mutex);
    drained.wait(lock, [&] {
      // Example: with 8 of this connection's messages not yet polled, its reader waits until Poll
      // takes one. The byte check is made before a message is read, so one message can take the
      // inbox past maxMessageBytes.
      return connection.closing || (connection.unpolled < kUnpolledPerClient && inboxBytes < maxMessageBytes);
    });
    return !connection.closing;
  }

  void Read(const std::shared_ptr<Connection>& connection) {
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    try {
      while (WaitForRoom(*connection)) {
        auto message = ReadMessage(connection->pipe, event, maxMessageBytes, connection->closing);
        // Ends at the pipe's end, on a message over the limit, or when closing.
        if (!message) break;
        const std::size_t bytes = MessageBytes(*message);
        {
          std::lock_guard lock(mutex);
          inbox.push_back(Arrival{connection, std::move(*message), bytes});
          inboxBytes += bytes;
          ++connection->unpolled;
        }
        ::SetEvent(wakeEvent);
      }
    } catch (const std::exception&) {
      // No memory for this client's message: it alone is let go.
    }
    ::CloseHandle(event);
    // Runs however the loop ended, including for lack of memory.
    Departed(*connection);
  }

  void Departed(Connection& connection) {
    {
      std::lock_guard lock(connection.mutex);
      // gone is set under connection.mutex so the writer's wait sees it, or sees the notify.
      connection.gone = true;
    }
    connection.wake.notify_all();
    {
      std::lock_guard lock(mutex);
      departed = true;
    }
    ::SetEvent(wakeEvent);
    // Set last: after this the thread touches nothing, and StopPipeThreads may join it.
    connection.readerDone = true;
  }

  static void Write(Connection& connection) {
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    while (true) {
      PipeParts parts;
      {
        std::unique_lock lock(connection.mutex);
        connection.wake.wait(lock, [&] { return connection.closing || connection.gone || !connection.outbox.empty(); });
        // Messages still in the outbox are dropped when the connection closes or is gone.
        if (connection.closing || connection.gone) break;
        parts = std::move(connection.outbox.front());
        connection.outbox.pop_front();
      }
      if (!WriteMessage(connection.pipe, event, parts, connection.closing)) {
        // The next Poll finds gone and ends the connection.
        connection.gone = true;
        break;
      }
    }
    ::CloseHandle(event);
    connection.writerDone = true;
  }

  // Called from Poll and Close with no lock held: the threads it joins may need both mutexes.
  void End(Connection& connection) {
    {
      std::lock_guard lock(connection.mutex);
      connection.closing = true;
    }
    connection.wake.notify_all();
    {
      // Taking the mutex once means a reader that checked its predicate and has not yet slept
      // cannot miss the notify below.
      std::lock_guard lock(mutex);  // a reader waiting for room sees `closing` or this wake
    }
    drained.notify_all();
    ::DisconnectNamedPipe(connection.pipe);
    StopPipeThreads(connection.pipe, {&connection.reader, &connection.writer},
                    {&connection.readerDone, &connection.writerDone});
    ::CloseHandle(connection.pipe);
  }
};

PipeDoorServer::PipeDoorServer(std::size_t maxMessageBytes, std::size_t maxWaiting, PipeDoorCrowding crowding)
    : state_(std::make_unique<State>()) {
  state_->maxMessageBytes = maxMessageBytes;
  state_->maxWaiting = maxWaiting;
  state_->crowding = std::move(crowding);
  state_->stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Auto-reset: each wake releases one wait in Poll and clears itself.
  state_->wakeEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

PipeDoorServer::~PipeDoorServer() {
  Close();
  ::CloseHandle(state_->stopEvent);
  ::CloseHandle(state_->wakeEvent);
}

bool PipeDoorServer::Open(const std::u16string& name, std::string* reason) {
  // A second Open is a no-op, even with another name.
  if (state_->open) return true;
  state_->path = PipeDoorPath(name);
  // Owned by this process's account in so many words (an administrator's objects would
  // otherwise be owned by the Administrators group): clients check the owner.
  const std::u16string owner = PipeDoorOwnAccount();
  if (owner.empty()) {
    *reason = "the process's account cannot be read (error " + std::to_string(::GetLastError()) + ")";
    return false;
  }
  // The descriptor text is "O:", the account's SID, then kPipeDoorAccess.
  const std::u16string security = u"O:" + owner + kPipeDoorAccess;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::Wide(security.c_str()), SDDL_REVISION_1,
                                                              &state_->descriptor, nullptr)) {
    *reason = "the access list cannot be built (error " + std::to_string(::GetLastError()) + ")";
    return false;
  }
  // Made here rather than in Accept, so a name already taken comes back to the caller as an error.
  state_->nextPipe = state_->CreateInstance(true);
  if (state_->nextPipe == INVALID_HANDLE_VALUE) {
    *reason = "the pipe cannot be created (error " + std::to_string(::GetLastError()) + ")";
    ::LocalFree(state_->descriptor);
    state_->descriptor = nullptr;
    return false;
  }
  ::ResetEvent(state_->stopEvent);
  state_->open = true;
  // The acceptor holds a raw State pointer; Close joins it before the State can be destroyed.
  state_->acceptor = std::thread([state = state_.get()] { state->Accept(); });
  return true;
}

bool PipeDoorServer::Poll(std::chrono::milliseconds timeout, int batch, const Received& received) {
  bool waiting = false;
  {
    std::lock_guard lock(state_->mutex);
    waiting = !state_->inbox.empty();
  }
  // A message that arrives between the check and this wait has set the auto-reset event, so the
  // wait returns at once.
  if (!waiting) ::WaitForSingleObject(state_->wakeEvent, static_cast<DWORD>(timeout.count()));
  std::vector<State::Arrival> taken;
  std::vector<std::shared_ptr<State::Connection>> ended;
  bool departed = false;
  {
    std::lock_guard lock(state_->mutex);
    // At most batch messages are taken; a batch of zero or less takes none.
    while (!state_->inbox.empty() && static_cast<int>(taken.size()) < batch) {
      taken.push_back(std::move(state_->inbox.front()));
      state_->inbox.pop_front();
      state_->inboxBytes -= taken.back().bytes;
      // The drop in unpolled lets that connection's reader read again.
      --taken.back().from->unpolled;
    }
    departed = state_->departed;
    state_->departed = false;
    for (auto it = state_->connections.begin(); it != state_->connections.end();) {
      if (it->second->gone) {
        ended.push_back(it->second);
        it = state_->connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Wakes readers waiting in WaitForRoom.
  if (!taken.empty()) state_->drained.notify_all();
  for (auto& connection : ended) state_->End(*connection);
  // The callback runs with no lock held, so it may call Send.
  for (auto& arrival : taken) received(arrival.from->identity, std::move(arrival.parts));
  // True when some reader has ended since the last Poll.
  return departed;
}

PipeDoorServer::Sent PipeDoorServer::Send(const std::string& identity, const PipeParts& parts) {
  std::shared_ptr<State::Connection> connection;
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->connections.find(identity);
    if (found == state_->connections.end()) return Sent::kGone;
    connection = found->second;
  }
  {
    std::lock_guard lock(connection->mutex);
    if (connection->gone) return Sent::kGone;
    // Example: with maxWaiting 0, every Send gives kFull.
    if (connection->outbox.size() >= state_->maxWaiting) return Sent::kFull;
    // Only the part pointers are copied, not their bytes.
    connection->outbox.push_back(parts);
  }
  connection->wake.notify_one();
  return Sent::kSent;
}

void PipeDoorServer::Wake() { ::SetEvent(state_->wakeEvent); }

void PipeDoorServer::Close() {
  if (!state_->open) return;
  ::SetEvent(state_->stopEvent);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  // Accept never took this instance if it stopped first.
  if (state_->nextPipe != INVALID_HANDLE_VALUE) ::CloseHandle(state_->nextPipe);
  state_->nextPipe = INVALID_HANDLE_VALUE;
  std::map<std::string, std::shared_ptr<State::Connection>> connections;
  {
    std::lock_guard lock(state_->mutex);
    // Swapped out under the lock, then ended outside it, so their threads can still take the
    // mutex.
    connections.swap(state_->connections);
    // Messages not yet polled are dropped.
    state_->inbox.clear();
    state_->inboxBytes = 0;
    state_->departed = false;
  }
  for (auto& [identity, connection] : connections) state_->End(*connection);
  ::LocalFree(state_->descriptor);
  state_->descriptor = nullptr;
  state_->open = false;
}

struct PipeDoorClient::State {
  std::size_t maxMessageBytes = 0;
  // SIDs in string form; a server must match one for both its process account and the pipe's
  // owner.
  std::vector<std::u16string> trustedAccounts;
  PipeDoorServerAccount server;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE writeEvent = nullptr;
  // Held for a whole message, so messages from threads calling Send at once do not interleave.
  std::mutex writeMutex;
  std::thread reader;
  std::atomic<bool> closing{false};
  std::atomic<bool> readerDone{false};
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::vector<std::string>> inbox;
  // Set by the reader when the pipe ends; Send then refuses.
  bool gone = false;

  void Read() {
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    try {
      // Ends at the pipe's end, on a message over maxMessageBytes, or when closing.
      while (auto message = ReadMessage(pipe, event, maxMessageBytes, closing)) {
        std::vector<std::string> texts;
        // Each part's bytes are copied into a plain string.
        for (auto& part : *message) texts.push_back(*part);
        {
          std::lock_guard lock(mutex);
          inbox.push_back(std::move(texts));
        }
        arrived.notify_all();
      }
    } catch (const std::exception&) {
      // No memory for the server's message: the connection ends as if the server had left.
    }
    ::CloseHandle(event);
    {
      std::lock_guard lock(mutex);
      gone = true;
    }
    arrived.notify_all();
    readerDone = true;
  }
};

PipeDoorClient::PipeDoorClient(std::size_t maxMessageBytes, std::vector<std::u16string> trustedAccounts)
    : state_(std::make_unique<State>()) {
  state_->maxMessageBytes = maxMessageBytes;
  // An empty list means this process's own account and LocalSystem.
  if (trustedAccounts.empty()) trustedAccounts = {PipeDoorOwnAccount(), kLocalSystemAccount};
  state_->trustedAccounts = std::move(trustedAccounts);
  state_->writeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

PipeDoorClient::~PipeDoorClient() {
  if (state_->pipe != INVALID_HANDLE_VALUE) {
    // closing first, so the reader stops before its next transfer; StopPipeThreads then cancels
    // the one in progress.
    state_->closing = true;
    StopPipeThreads(state_->pipe, {&state_->reader}, {&state_->readerDone});
    ::CloseHandle(state_->pipe);
  }
  ::CloseHandle(state_->writeEvent);
}

bool PipeDoorClient::Connect(const std::u16string& name, std::chrono::milliseconds timeout, std::string* reason) {
  // Once connected, another Connect returns true without looking at the name.
  if (state_->pipe != INVALID_HANDLE_VALUE) return true;
  std::string ignored;
  if (reason == nullptr) reason = &ignored;
  const std::u16string path = PipeDoorPath(name);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  while (true) {
    // The server may learn who the client is, never act as it.
    pipe = ::CreateFileW(win32::Wide(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD error = ::GetLastError();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A busy door is waited for and a missing one retried every 20 ms until the deadline; any
    // other error fails at once.
    if (!AwaitInstance(path, error, left)) {
      *reason = error == ERROR_PIPE_BUSY ? std::string("every instance of the door is busy")
                                         : "the door cannot be opened (error " + std::to_string(error) + ")";
      return false;
    }
  }
  // Whoever took the name first could pose as the server: it must run as a trusted account, in
  // a pipe that account owns.
  auto server = ServerAccount(pipe, reason);
  const auto trusted = [&](const std::u16string& account) {
    return std::find(state_->trustedAccounts.begin(), state_->trustedAccounts.end(), account) !=
           state_->trustedAccounts.end();
  };
  // Both the process account and the pipe's owner must be trusted.
  if (server && (!trusted(server->user) || !trusted(server->owner))) {
    *reason = "the door's server (process " + std::to_string(server->processId) + ", account " +
              SidForLine(server->user) + ", pipe owned by " + SidForLine(server->owner) + ") is not a trusted account";
    server.reset();
  }
  // When ServerAccount failed, its reason is kept.
  if (!server) {
    ::CloseHandle(pipe);
    return false;
  }
  state_->server = std::move(*server);
  state_->pipe = pipe;
  // The reader holds a raw State pointer; the destructor stops and joins it first.
  state_->reader = std::thread([state = state_.get()] { state->Read(); });
  return true;
}

const PipeDoorServerAccount& PipeDoorClient::Server() const { return state_->server; }

bool PipeDoorClient::Send(const std::vector<std::string>& parts) {
  if (state_->pipe == INVALID_HANDLE_VALUE) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->gone) return false;  // the connection was dropped: a new one is due
  }
  const PipeParts shared = Shared(parts);
  std::lock_guard lock(state_->writeMutex);
  // A write that fails leaves the pipe open; the reader sets gone once the pipe ends.
  return WriteMessage(state_->pipe, state_->writeEvent, shared, state_->closing);
}

std::optional<std::vector<std::string>> PipeDoorClient::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Returns at a message, at the reader's end, or at the timeout; messages that arrived before the
  // end are still returned.
  state_->arrived.wait_for(lock, timeout, [&] { return !state_->inbox.empty() || state_->gone; });
  // A timeout and an ended connection with nothing queued both give nullopt.
  if (state_->inbox.empty()) return std::nullopt;
  auto message = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  return message;
}

namespace {

// A client's handle that reads the door's security, waiting a little for a free instance (the
// server makes the next one once the last is taken).
HANDLE OpenToReadSecurity(const std::u16string& name) {
  const std::u16string path = PipeDoorPath(name);
  // The wait for a free instance is bounded at two seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    // READ_CONTROL is enough to read the owner and access list. The server accepts this handle as
    // a client like any other; its reader ends when the handle is closed.
    const HANDLE pipe = ::CreateFileW(win32::Wide(path.c_str()), READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    const DWORD error = ::GetLastError();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!AwaitInstance(path, error, left)) return INVALID_HANDLE_VALUE;
  }
}

}  // namespace

std::optional<std::u16string> PipeDoorOwner(const std::u16string& name) {
  const HANDLE pipe = OpenToReadSecurity(name);
  if (pipe == INVALID_HANDLE_VALUE) return std::nullopt;
  auto owner = ObjectOwner(pipe);
  ::CloseHandle(pipe);
  return owner;
}

// Empty when the account cannot be read; Open refuses to start in that case.
std::u16string PipeDoorOwnAccount() { return ProcessAccount(::GetCurrentProcess()).value_or(u""); }

std::optional<std::u16string> PipeDoorAccess(const std::u16string& name) {
  const HANDLE pipe = OpenToReadSecurity(name);
  if (pipe == INVALID_HANDLE_VALUE) return std::nullopt;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::optional<std::u16string> access;
  // Only the access list is read, and it comes back in SDDL text.
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) == ERROR_SUCCESS) {
    LPWSTR text = nullptr;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr)) {
      access = std::u16string(reinterpret_cast<const char16_t*>(text));
      ::LocalFree(text);
    }
    ::LocalFree(descriptor);
  }
  ::CloseHandle(pipe);
  return access;
}

}  // namespace platform::agent
