#include "broker_endpoint.h"

#include <algorithm>
#include <cstdio>

#include "broker_log.h"
#include "broker_wire.h"
#include "platform/text.h"

namespace relaybus {
namespace {

using Clock = std::chrono::steady_clock;

// How long after a peer's departure the departed peers are looked for, and how often the log
// may sum up counted refusals. Nothing else has a time: while neither waits, the serving thread
// sleeps until a message, a departure or a Wake arrives.
constexpr std::chrono::seconds kHousekeeping{1};
// Messages taken off the transport before the answers and events waiting are sent.
constexpr int kReceiveBatch = 256;

std::string PeerName(const std::string& identity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : identity.substr(0, 16)) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// The first part of every record sent to a subscriber, shared by all of them. Never destroyed:
// the serving thread of a process that ends without Stop may use it until exit stops it.
const Part& EventWord() {
  static const Part& word = *new Part(MakePart(wire::kEvent));
  return word;
}

std::size_t WorkerCount() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4); }

}  // namespace

BrokerEndpoint::BrokerEndpoint(Hooks hooks) : hooks_(std::move(hooks)) {}

BrokerEndpoint::~BrokerEndpoint() { Stop(); }

bool BrokerEndpoint::Start(const std::filesystem::path& machineRoot) {
  std::unique_lock lock(startMutex_);
  if (started_) return bound_;
  running_ = true;
  started_ = true;
  transport_ = MakeBrokerTransport();
  std::condition_variable ready;
  bool done = false;
  thread_ = std::thread([&, this, machineRoot] {
    std::string reason;
    const bool bound = transport_->Bind(machineRoot, &reason);
    if (!bound) {
      hooks_.log("endpoint cannot bind: " + reason);
      // The host that opened the broker learns only that it failed: the reason goes to its console.
      std::fprintf(stderr, "relaybus: cannot open the broker endpoint: %s\n", reason.c_str());
    }
    {
      std::lock_guard guard(startMutex_);
      bound_ = bound;
      done = true;
    }
    ready.notify_all();
    if (bound) Serve();
    transport_->Close();
  });
  ready.wait(lock, [&] { return done; });
  if (bound_) {
    for (std::size_t i = 0; i < WorkerCount(); ++i) workers_.emplace_back([this] { Work(); });
  }
  return bound_;
}

void BrokerEndpoint::Stop() {
  running_ = false;
  {
    std::lock_guard guard(mutex_);
    workAvailable_.notify_all();
  }
  Wake();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard guard(mutex_);
    subscribers_.clear();
    peers_.clear();
    runnable_.clear();
    outgoing_.clear();
    pendingBytes_ = 0;
  }
  std::lock_guard lock(startMutex_);
  transport_.reset();  // closed with its thread: this returns at once
  if (bound_ && hooks_.tick) hooks_.tick(true);
  started_ = false;
  bound_ = false;
}

void BrokerEndpoint::Wake() {
  if (transport_) transport_->Wake();
}

void BrokerEndpoint::TickWanted() {
  if (tickWanted_.exchange(true)) return;
  // Called from any thread, a module's too, also while Stop takes the transport down.
  std::lock_guard lock(startMutex_);
  if (running_ && transport_) transport_->Wake();
}

void BrokerEndpoint::Serve() {
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point sweepAt = kNever;  // when the departed peers are looked for
  Clock::time_point tickAt = kNever;   // when the log sums up the refusals it counts
  const auto received = [this](const std::string& identity, Parts parts) { Handle(identity, std::move(parts)); };
  while (running_) {
    std::chrono::milliseconds wait = BrokerTransport::kNoTimeLimit;
    if (const Clock::time_point due = std::min(sweepAt, tickAt); due != kNever) {
      wait = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()));
    }
    const bool departed = transport_->Poll(wait, kReceiveBatch, received);
    SendOutgoing();
    Clock::time_point now = Clock::now();
    if (departed && sweepAt == kNever) sweepAt = now + kHousekeeping;
    if (tickWanted_.exchange(false) && tickAt == kNever) tickAt = now + kHousekeeping;
    if (now >= sweepAt) {
      sweepAt = kNever;
      Sweep();
      now = Clock::now();
    }
    if (now >= tickAt) tickAt = hooks_.tick && hooks_.tick(false) ? now + kHousekeeping : kNever;
  }
}

// On the serving thread: only what is cheap is done here. A publish, and anything a peer
// sends while its earlier publish is still being decoded, waits for a worker.
void BrokerEndpoint::Handle(const std::string& identity, Parts parts) {
  std::size_t bytes = 0;
  for (const auto& part : parts) bytes += part->size();
  const std::string command = parts.empty() ? std::string() : *parts.front();
  std::vector<std::string> answer;
  if (bytes > static_cast<std::size_t>(wire::kMaxMessageBytes)) {
    hooks_.refuse("oversized message", "drop oversized message from a peer: " + std::to_string(bytes) + " bytes");
    answer = {wire::kError, "message too large"};
  } else {
    std::unique_lock lock(mutex_);
    auto peer = peers_.find(identity);
    const bool behindOthers = peer != peers_.end() && (peer->second.busy || !peer->second.jobs.empty());
    if (behindOthers || command == wire::kPublish) {
      if (pendingBytes_ + bytes > kMaxPendingBytes) {
        lock.unlock();
        hooks_.refuse("busy", "refuse a message from a peer: " + std::to_string(pendingBytes_) +
                                  " bytes of other messages are waiting to be decoded");
        answer = {wire::kError, wire::kBusy};
      } else {
        if (peer == peers_.end()) peer = peers_.emplace(identity, Peer{}).first;
        peer->second.jobs.push_back(Job{std::move(parts), bytes});
        pendingBytes_ += bytes;
        if (!peer->second.busy && peer->second.jobs.size() == 1) {
          runnable_.push_back(identity);
          workAvailable_.notify_one();
        }
        return;
      }
    } else {
      lock.unlock();
      answer = Execute(identity, parts);
    }
  }
  Outgoing reply{identity, {}, false};
  for (auto& text : answer) reply.parts.push_back(MakePart(std::move(text)));
  Queue(std::move(reply));
}

void BrokerEndpoint::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    workAvailable_.wait(lock, [&] { return !running_ || !runnable_.empty(); });
    if (!running_) return;
    const std::string identity = std::move(runnable_.front());
    runnable_.pop_front();
    Peer& peer = peers_[identity];
    Job job = std::move(peer.jobs.front());
    peer.jobs.pop_front();
    peer.busy = true;
    lock.unlock();

    std::vector<std::string> answer = Execute(identity, job.parts);
    Outgoing reply{identity, {}, false};
    for (auto& text : answer) reply.parts.push_back(MakePart(std::move(text)));
    job.parts.clear();

    lock.lock();
    pendingBytes_ -= job.bytes;
    outgoing_.push_back(std::move(reply));
    auto found = peers_.find(identity);
    found->second.busy = false;
    if (!found->second.jobs.empty()) {
      runnable_.push_back(identity);
    } else if (found->second.names.empty()) {
      peers_.erase(found);
    }
    lock.unlock();
    Wake();
    lock.lock();
  }
}

std::vector<std::string> BrokerEndpoint::Execute(const std::string& identity, const Parts& parts) {
  const std::string command = parts.empty() ? std::string() : *parts.front();
  if (command == wire::kHello && parts.size() == 1) return {wire::kOk, "1"};
  if (command == wire::kStatus && parts.size() == 1) return {wire::kOk, StatusText()};
  if (command == wire::kPublish && parts.size() == 2) {
    std::string reason;
    auto record = wire::FromArchive(*parts[1], &reason);
    if (!record) {
      hooks_.refuse("malformed record", "drop malformed record from a peer: " + Quote(reason));
      return {wire::kError, "malformed record: " + reason};
    }
    std::shared_ptr<EventData> shared(record.release());
    const std::string name = platform::ToUtf8(shared->Source + u"." + shared->Type);
    const std::string what = "publish " + Quote(name) + " from " + Quote(platform::ToUtf8(shared->Sender)) +
                             " subject " + Quote(platform::ToUtf8(shared->Subject)) + " bytes " +
                             std::to_string(shared->PayloadLength) + " (peer " + PeerName(identity) + ")";
    const auto local = hooks_.deliver(shared);
    if (!local) return {wire::kError, wire::kBusy};  // the queue logged the refusal
    const std::size_t remote = ForwardArchive(name, parts[1]);
    if (*local + remote == 0) {
      // Nobody will see the record: the publisher must not take it for delivered.
      hooks_.log(what + ": untaken, no subscriber");
      return {wire::kUntaken, "no subscriber for " + name};
    }
    hooks_.log(what + ": taken by " + std::to_string(*local) + " local and " + std::to_string(remote) +
               " remote subscribers");
    return {wire::kOk};
  }
  if ((command == wire::kSubscribe || command == wire::kUnsubscribe) && parts.size() == 2) {
    const std::string& name = *parts[1];
    if (name.size() > wire::kMaxNameBytes) {
      hooks_.refuse("name too long", command + " refused: a name of " + std::to_string(name.size()) + " bytes (" +
                                         Quote(name, 64) + ")");
      return {wire::kError, "name longer than " + std::to_string(wire::kMaxNameBytes) + " bytes"};
    }
    {
      std::lock_guard guard(mutex_);
      if (command == wire::kSubscribe) {
        subscribers_[name].insert(identity);
        peers_[identity].names.insert(name);
      } else if (auto found = subscribers_.find(name); found != subscribers_.end()) {
        found->second.erase(identity);
        if (found->second.empty()) subscribers_.erase(found);
        if (auto peer = peers_.find(identity); peer != peers_.end()) {
          peer->second.names.erase(name);
          if (peer->second.names.empty() && !peer->second.busy && peer->second.jobs.empty()) peers_.erase(peer);
        }
      }
    }
    hooks_.log(command + " " + Quote(name) + " (peer " + PeerName(identity) + ")");
    return {wire::kOk};
  }
  std::size_t arguments = parts.empty() ? 0 : parts.size() - 1;
  hooks_.refuse("malformed message", "drop malformed message from a peer: command '" + Quote(command, 32) +
                                         "' with " + std::to_string(arguments) + " parts");
  return {wire::kError, "malformed message"};
}

std::size_t BrokerEndpoint::ForwardArchive(const std::string& name, const Part& archive) {
  std::lock_guard guard(mutex_);
  auto found = subscribers_.find(name);
  if (found == subscribers_.end()) return 0;
  for (const auto& identity : found->second) {
    Outgoing event{identity, {}, true};
    event.parts = {EventWord(), archive};  // shares the bytes: no copy per subscriber
    outgoing_.push_back(std::move(event));
  }
  return found->second.size();
}

void BrokerEndpoint::Forward(const EventData& record) {
  if (!running_) return;
  const std::string name = platform::ToUtf8(record.Source + u"." + record.Type);
  {
    std::lock_guard guard(mutex_);
    auto found = subscribers_.find(name);
    if (found == subscribers_.end() || found->second.empty()) return;
  }
  ForwardArchive(name, MakePart(wire::ToArchive(record)));
  Wake();
}

void BrokerEndpoint::Queue(Outgoing outgoing) {
  std::lock_guard guard(mutex_);
  outgoing_.push_back(std::move(outgoing));
}

void BrokerEndpoint::SendOutgoing() {
  std::vector<Outgoing> pending;
  {
    std::lock_guard guard(mutex_);
    pending.swap(outgoing_);
  }
  for (auto& message : pending) {
    switch (transport_->Send(message.identity, message.parts)) {
      case BrokerTransport::Sent::kSent:
        break;
      case BrokerTransport::Sent::kFull:
        // The peer's queue is full: it no longer reads what it subscribed to.
        if (message.event) DropPeer(message.identity, "it stopped reading");
        break;
      case BrokerTransport::Sent::kGone:
        DropPeer(message.identity, "it is gone");
        break;
    }
  }
}

// Probes every subscribed peer: a peer that is gone cannot be routed to.
void BrokerEndpoint::Sweep() {
  std::vector<std::string> identities;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [identity, peer] : peers_) {
      if (!peer.names.empty()) identities.push_back(identity);
    }
  }
  static const Parts& probe = *new Parts{MakePart(wire::kProbe)};  // never destroyed, as EventWord
  for (const auto& identity : identities) {
    if (transport_->Send(identity, probe) == BrokerTransport::Sent::kGone) DropPeer(identity, "it is gone");
  }
}

void BrokerEndpoint::DropPeer(const std::string& identity, const std::string& why) {
  std::size_t dropped = 0;
  {
    std::lock_guard guard(mutex_);
    auto peer = peers_.find(identity);
    if (peer == peers_.end() || peer->second.names.empty()) return;
    for (const auto& name : peer->second.names) {
      auto found = subscribers_.find(name);
      if (found == subscribers_.end()) continue;
      found->second.erase(identity);
      if (found->second.empty()) subscribers_.erase(found);
    }
    dropped = peer->second.names.size();
    peer->second.names.clear();
    if (!peer->second.busy && peer->second.jobs.empty()) peers_.erase(peer);
  }
  hooks_.refuse("dropped peer", "drop " + std::to_string(dropped) + " subscriptions of peer " + PeerName(identity) +
                                    ": " + why);
}

std::string BrokerEndpoint::StatusText() {
  std::size_t subscriptions = 0;
  std::size_t subscribedPeers = 0;
  std::size_t waiting = 0;
  std::size_t pendingBytes = 0;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [identity, peer] : peers_) {
      subscriptions += peer.names.size();
      subscribedPeers += peer.names.empty() ? 0 : 1;
      waiting += peer.jobs.size();
    }
    pendingBytes = pendingBytes_;
  }
  std::string text = "{\"peerSubscriptions\":" + std::to_string(subscriptions) +
                     ",\"subscribedPeers\":" + std::to_string(subscribedPeers) +
                     ",\"waitingMessages\":" + std::to_string(waiting) +
                     ",\"waitingBytes\":" + std::to_string(pendingBytes);
  if (hooks_.localStatus) {
    const std::string local = hooks_.localStatus();
    if (!local.empty()) text += "," + local;
  }
  return text + "}";
}

}  // namespace relaybus
