// The server side of device I/O: serves device objects at dev/<name> under the system root for
// the device files that programs open with CreateFileW(L"\\\\.\\<name>").
//
// One thread runs the host's loop (Run); every callback of a device (create, I/O control,
// close, timers, posted work) runs on it, one at a time, so devices need no locks of their own.
// A request is completed at once or kept and completed later; a request dropped without an
// answer completes with ERROR_GEN_FAILURE, so no caller waits forever. A malformed frame drops
// that connection only and is reported on standard error.
//
// The loop never blocks on one client: answers and signals that a client's socket cannot take
// yet wait in that connection's outbox and go out as the client reads. While the outbox holds
// more than a little, the client's further requests are left unread; a client whose outbox still
// grows past its bound (late completions, signals) is dropped. When the process runs out of file
// descriptors the host stops accepting for a moment instead of retrying at once, and accepts
// again as soon as a connection closes.
#pragma once

#include <w32/winerror.h>
#include <w32/wintypes.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devhost {

class DeviceHost;

// One open device file of a client.
class Connection {
 public:
  explicit Connection(DeviceHost& host, int socket, uint64_t id) : host_(host), socket_(socket), id_(id) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint64_t Id() const { return id_; }
  bool Alive() const { return socket_ >= 0; }
  // Asks the client's process to set its event `handle`, if it is an event of that process.
  bool SignalEvent(uint64_t handle);

  // The device's state for this connection.
  std::shared_ptr<void> context;

 private:
  friend class DeviceHost;
  friend class Request;
  bool SendFrame(uint32_t kind, uint32_t id, uint32_t value1, uint32_t value2, const void* payload, size_t size,
                 uint32_t value3 = 0);
  // Writes what the outbox holds while the socket takes it; false when the client has gone.
  bool Flush();

  DeviceHost& host_;
  int socket_;
  uint64_t id_;
  std::deque<std::vector<BYTE>> outbox_;  // whole frames the socket has not taken yet, in order
  size_t outboxBytes_ = 0;
  uint32_t interest_ = 0;  // the epoll events the loop watches on the socket
};

// One request in progress: an I/O control, or a create (Code() is then the desired access and
// Input() the devwire::CreateRecord with the name and parameters behind it).
class Request {
 public:
  Request(std::shared_ptr<Connection> connection, uint32_t id, DWORD code, std::vector<BYTE> input, DWORD outputSize,
          bool create = false)
      : connection_(std::move(connection)),
        id_(id),
        code_(code),
        input_(std::move(input)),
        outputSize_(outputSize),
        create_(create) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // A request comes and goes with every I/O control: the thread that frees one (the loop)
  // keeps the memory of a few, and of their input buffers, for the next ones.
  static void* operator new(size_t size);
  static void operator delete(void* memory, size_t size);

  Connection& Caller() const { return *connection_; }
  const std::shared_ptr<Connection>& CallerPointer() const { return connection_; }
  DWORD Code() const { return code_; }
  const std::vector<BYTE>& Input() const { return input_; }
  DWORD InputSize() const { return static_cast<DWORD>(input_.size()); }
  DWORD OutputSize() const { return outputSize_; }
  bool IsCreate() const { return create_; }

  // Sends the result: a Win32 or driver status and up to OutputSize() bytes. Only the first
  // completion counts; a caller that has gone is ignored. `information`, when larger than the
  // bytes sent, is what the caller's byte count shows (a size query's size needed). Runs on the
  // loop only.
  void Complete(DWORD status, const void* output = nullptr, DWORD size = 0, DWORD information = 0);
  bool Completed() const { return completed_; }

 private:
  std::shared_ptr<Connection> connection_;
  uint32_t id_;
  DWORD code_;
  std::vector<BYTE> input_;
  DWORD outputSize_;
  bool create_;
  bool completed_ = false;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual void OnCreate(Connection&) {}
  virtual void OnClose(Connection&) {}
  // Completes the request now, or keeps it and completes it later.
  virtual void OnIoControl(std::unique_ptr<Request> request) = 0;
  // A create sent by a device file opened by an interface path or below another file; until it
  // completes with success and an 8-byte token, the file is not open. Refused unless a device
  // takes such creates.
  virtual void OnCreateFile(std::unique_ptr<Request> request) { request->Complete(ERROR_INVALID_FUNCTION); }
};

class DeviceHost {
 public:
  DeviceHost();
  ~DeviceHost();
  DeviceHost(const DeviceHost&) = delete;
  DeviceHost& operator=(const DeviceHost&) = delete;

  // Serves `device` at dev/<name> (a stale entry of a dead host is replaced). Returns a Win32
  // error; ERROR_ALREADY_EXISTS when a live host serves the name.
  DWORD Serve(const std::string& name, Device* device);
  // Stops accepting connections at dev/<name> and removes it; open connections stay.
  void StopServing(const std::string& name);

  // Runs `work` on the loop every `period` (first after one period); returns its id.
  int AddTimer(std::chrono::milliseconds period, std::function<void()> work);
  void CancelTimer(int id);
  // Runs `work` on the loop soon. Callable from any thread; posted from the loop itself (a
  // callback), it runs as soon as that callback returns.
  void Post(std::function<void()> work);

  // Runs the loop until Stop (or, after StopOnSignals, SIGINT or SIGTERM).
  void Run();
  // Ends Run. Callable from any thread and from signal handlers' threads.
  void Stop();
  // Makes SIGINT and SIGTERM end Run cleanly (blocks them for the process's other threads).
  void StopOnSignals();

 private:
  friend class Connection;
  struct Impl;
  void DropConnection(Connection& connection, const char* reason);
  // Watches the connection for requests unless its outbox is full, and for room to write while
  // its outbox is not empty.
  void UpdateInterest(Connection& connection);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devhost
