// A client's session and its event channel (session.h).
#include "session.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zvt_simulator {
namespace {

// One value as the log shows it: a block as printable text or its length, a text without its NUL.
std::string shown_value(const Value &value) {
    const Item &item = *value.item;
    const std::string name = std::string(item.name) + " ";
    std::vector<Field> fields;
    add_fields(value, &fields);
    if (item.kind == Kind::kRecord) return join_fields(fields);
    if (item.kind == Kind::kCounted) {
        std::string list = fields[0].value;
        for (size_t at = 0; (at = list.find(',', at)) != std::string::npos; at += 2)
            list.replace(at, 1, ", ");
        return name + list;
    }
    if (item.kind == Kind::kText) {
        Bytes text = value.bytes;
        const bool terminated = !text.empty() && text.back() == 0;
        if (terminated) text.pop_back();
        return name + "\"" + printable_bytes(text) + "\"" +
               (terminated ? "" : " (no terminating NUL)");
    }
    if (item.kind != Kind::kBlock && item.kind != Kind::kAnswer) return name + fields[0].value;
    if (item.show == Show::kByteCount) return name + std::to_string(value.number) + " bytes";
    return name + "\"" + printable_bytes(value.bytes) + "\"";
}

}  // namespace

void log_line(const std::string &text) {
    print("zvt_simulator: " + format_time(0, TimeStyle::kUtcNow) + " " + text + "\n");
}

std::string injection_answer(uint64_t length, uint8_t width, uint8_t height) {
    const uint64_t expected = static_cast<uint64_t>(width) * height;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (length == 0) return "no image";
    if (expected == 0) return std::to_string(length) + " bytes";
    return length == expected ? std::to_string(length) + " bytes, a " + size + " image"
                              : std::to_string(length) + " bytes, not a " + size + " image (" +
                                    std::to_string(expected) + " bytes)";
}

std::string shown(const std::vector<Value> &values) {
    std::string out;
    for (const Value &value : values) out += (out.empty() ? "" : ", ") + shown_value(value);
    return out;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a client that has gone leaves the event thread to take what it sent last.
constexpr std::chrono::milliseconds kEventGrace(1000);
// No command carries more than this in one block; a longer length word is a broken client.
constexpr uint32_t kMaxBlock = 1u << 20;

std::chrono::nanoseconds period_of(double rate) {
    return std::chrono::nanoseconds(rate > 0 ? static_cast<int64_t>(1e9 / rate) : 0);
}

// 64-bit FNV-1a: stable identifiers and tokens derived from what the client sent.
uint64_t fnv1a(const Bytes &bytes, uint64_t hash = 0xcbf29ce484222325ULL) {
    // XOR, then multiply modulo 2^64. Passing an earlier hash as the start value chains two
    // inputs, and empty input returns the start value unchanged.
    for (uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ULL;
    return hash;
}

// One client's event channel: a thread that sends what commands post and the subscription's
// frames, and reads back the library's answers; commands never wait for it.
class EventChannel {
public:
    EventChannel(const std::string &client, const Daemon &daemon)
        : client_(client), daemon_(daemon) {}
    ~EventChannel() { close(); }

    void open(zvte_socket_t *endpoint, uint64_t seed) {
        endpoint_ = endpoint;
        watch_endpoint(endpoint_);
        open_ = true;
        thread_ = std::thread(&EventChannel::run, this, seed);
    }

    // Once the channel is closed or failed, an event is dropped and logged.
    void post(Event event) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_)
            return log_line(client_ + "event channel closed; dropped " + event.event->constant);
        queue_.push_back(std::move(event));
        wake_.notify_all();
    }

    void subscribe(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        streaming_ = on;
        next_frame_number_ = 0;
        next_frame_at_ = SteadyClock::now();
        wake_.notify_all();
    }

    // Stops the thread and closes the channel; within grace, the event in progress may take what
    // the client sent already (an injection answer).
    void close(std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (endpoint_ == nullptr) return;
            stopping_ = true;
            open_ = false;
            wake_.notify_all();
            wake_.wait_for(lock, grace, [this] { return finished_; });
        }
        zvte_socket_cancel(endpoint_);  // ends a wait on the socket, should the thread be in one
        thread_.join();
        leave_endpoint(endpoint_);
        zvte_socket_delete(endpoint_);
        std::lock_guard<std::mutex> lock(mutex_);
        endpoint_ = nullptr;
        queue_.clear();
        streaming_ = false;
    }

private:
    // Posted events, frames and random events; a slow reader gets them as fast as it reads, and a
    // late tick brings no burst after it.
    void run(uint64_t state) {
        const auto random_period = period_of(daemon_.options.event_rate);
        auto next_random = SteadyClock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            const auto now = SteadyClock::now();
            if (random_period.count() > 0 && now >= next_random) {
                next_random = std::max(next_random + random_period, now);
                queue_.push_back(daemon_.random_event(&state));
            }
            Event event = {nullptr, {}};
            if (!queue_.empty()) {
                event = std::move(queue_.front());
                queue_.pop_front();
            } else if (streaming_ && now >= next_frame_at_) {
                next_frame_at_ =
                    std::max(next_frame_at_ + period_of(daemon_.options.frame_rate), now);
                event = daemon_.frame(next_frame_number_++);
            } else {
                auto until =
                    random_period.count() > 0 ? next_random : SteadyClock::time_point::max();
                if (streaming_) until = std::min(until, next_frame_at_);
                if (until == SteadyClock::time_point::max())
                    wake_.wait(lock);
                else
                    wake_.wait_until(lock, until);
                continue;
            }
            lock.unlock();
            const bool usable = perform(std::move(event));
            lock.lock();
            if (!usable) break;
        }
        open_ = false;
        finished_ = true;
        wake_.notify_all();
    }

    bool perform(Event event) {
        if (daemon_.options.sequence_events) Daemon::sequence_event(&event, ++sent_);
        Bytes wire;
        append_number(&wire, event.event->word, 4);
        const Bytes payload = encode(event.values);
        wire.insert(wire.end(), payload.begin(), payload.end());
        int status = zvte_socket_write(endpoint_, wire.data(), wire.size());
        if (status == 0) {
            // An event without items is the injection request.
            log_line(client_ + "event " + event.event->constant + " (" +
                     std::to_string(event.event->word) + ")" + ": " +
                     (event.values.empty() ? "image requested" : shown(event.values)));
            if (answer_items(*event.event).count == 0) return true;
            // The library answers this one (an injection request) with one block.
            uint8_t *image = nullptr;
            uint32_t length = 0;
            status = zvte_socket_get_byte_buffer_msg(endpoint_, &image, &length);
            free(image);
            if (status == 0) return log_answer(length);
        }
        fail(status, event.event->constant);
        return false;
    }

    bool log_answer(uint32_t length) {
        log_line(client_ + "injection answer: " +
                 injection_answer(length, daemon_.width, daemon_.height));
        return true;
    }

    void fail(int status, const char *name) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        if (stopping_ || stop_count() > 0) return;
        const bool gone = status == 1 || status == -EPIPE || status == -ECONNRESET;
        log_line(client_ + "event channel " + (gone ? "closed by the client (" : "failed with ") +
                 status_name(status) + (gone ? ")" : "") + " during " + name);
        for (const Event &queued : queue_)
            log_line(client_ + "event channel closed; dropped " + queued.event->constant);
        queue_.clear();
    }

    const std::string client_;  // "client N: "
    const Daemon &daemon_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false, stopping_ = false, finished_ = false, streaming_ = false;
    std::deque<Event> queue_;
    uint32_t next_frame_number_ = 0;
    uint32_t sent_ = 0;  // the last sequence number given
    SteadyClock::time_point next_frame_at_;
    zvte_socket_t *endpoint_ = nullptr;
    std::thread thread_;
};

class Session {
public:
    Session(int client, zvte_socket_t *command, Daemon &daemon)
        : number_(client),
          client_("client " + std::to_string(client)),
          command_(command),
          daemon_(daemon),
          events_(client_ + ": ", daemon) {
        watch_endpoint(command_);
    }

    ~Session() {
        events_.close();
        leave_endpoint(command_);
        zvte_socket_delete(command_);
    }

    void run() {
        if (!pass_event_channel()) return;
        for (;;) {
            uint32_t word;
            const int status = zvte_socket_read(command_, &word, sizeof(word));
            if (status != 0) return disconnected(status, nullptr);
            served_ = true;
            if (!serve(word)) return;
        }
    }

private:
    void disconnected(int status, const char *during) {
        if (status == 1) {
            events_.close(kEventGrace);
            log_line(client_ + " disconnected" +
                     (during ? std::string(" in the middle of ") + during : ""));
        } else if (status == -ECONNRESET && !served_) {
            // It left with the descriptor message unread: a bare probe.
            log_line(client_ + ": closed before taking the event channel");
        } else if (stop_count() == 0) {
            log_line(client_ + (during ? std::string(": reading ") + during : ": command channel") +
                     " failed with " + status_name(status));
        }
    }

    bool pass_event_channel() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            log_line(client_ + ": cannot make the event channel: " + strerror(errno));
            return false;
        }
        const UniqueFd theirs(pair[1]);
        // The endpoint takes our end over, also when it fails.
        zvte_socket_t *event = zvte_socket_from_sockfd(pair[0]);
        const int status = event == nullptr ? -errno : zvte_socket_send_fd(command_, theirs.get());
        if (status != 0) {
            zvte_socket_delete(event);
            log_line(client_ +
                     (status == -EPIPE || status == -ECONNRESET
                          ? ": closed before taking the event channel"
                          : ": passing the event channel failed with " + status_name(status)));
            return false;
        }
        events_.open(event, daemon_.options.seed + static_cast<uint64_t>(number_));
        log_line(client_ + " connected; event channel passed");
        return true;
    }

    // raw gets the bytes as they came, for --derived-answers.
    int read_payload(const Command &command, std::vector<Value> *payload, Bytes *raw) {
        for (const Item &item : command.payload) {
            const bool block = item.kind == Kind::kBlock || item.kind == Kind::kText;
            uint32_t length = item.kind == Kind::kCounted
                                  ? static_cast<uint32_t>(payload->back().number) * 4
                                  : zvt_protocol::fixed_width(item);
            if (block) {
                const int status = zvte_socket_read(command_, &length, sizeof(length));
                if (status != 0) return status;
                append_number(raw, length, 4);
                if (length > kMaxBlock) {
                    log_line(client_ + ": a block of " + std::to_string(length) +
                             " bytes is more than any command carries");
                    return -EMSGSIZE;
                }
            }
            Bytes bytes(length);
            const int status = zvte_socket_read(command_, bytes.data(), length);
            if (status != 0) return status;
            raw->insert(raw->end(), bytes.begin(), bytes.end());
            const bool fixed = !block && item.kind != Kind::kRecord && item.kind != Kind::kCounted;
            payload->push_back(fixed ? number_value(item, little_endian(bytes.data(), length))
                                     : bytes_value(item, bytes));
        }
        return 0;
    }

    bool serve(uint32_t word) {
        const Command *command = find_command(word);
        if (command == nullptr) {
            // The frame of an unknown command is unknown too: answer and hope nothing follows.
            log_line(client_ + ": unknown command word " +
                     std::to_string(static_cast<int32_t>(word)));
            return answer({}, ZVTE_RESPONSE_NOT_SUPPORTED) == 0;
        }
        std::vector<Value> payload, reply;
        Bytes request;
        append_number(&request, word, 4);
        const int status = read_payload(*command, &payload, &request);
        if (status != 0) {
            disconnected(status, command->name);
            return false;
        }
        log_line(client_ + ": command " + command->name + " (" + std::to_string(word) + ")" +
                 (payload.empty() ? "" : ": " + shown(payload)));
        if (!fault(*command)) return false;
        const uint32_t code = daemon_.answer(*command, request, &reply);
        // Once a client has read OK to a stop, no new frame is begun.
        if (code == ZVTE_RESPONSE_OK && word == ZVTE_CMD_STOP_IMAGESUBSCRIPTION)
            events_.subscribe(false);
        if (answer(reply, code) != 0) return false;
        if (code == ZVTE_RESPONSE_OK) effects(*command, payload);
        return true;
    }

    // False when a --fault ended the connection.
    bool fault(const Command &command) {
        const auto found = daemon_.options.faults.find(command.word);
        if (found == daemon_.options.faults.end()) return true;
        const std::string fault = client_ + ": fault ";
        if (found->second == Fault::kCloseEvent) {
            log_line(fault + "close-event on " + command.name + ": closing the event channel");
            events_.close();
            return true;
        }
        if (found->second == Fault::kCloseCommand) {
            log_line(fault + "close-command on " + command.name +
                     ": closing the command channel without a response");
            return false;
        }
        log_line(fault + "stall on " + command.name + ": not answering");
        uint8_t byte;
        int status;
        while ((status = zvte_socket_read(command_, &byte, 1)) == 0) {}
        if (status == 1) disconnected(status, nullptr);
        return false;
    }

    int answer(const std::vector<Value> &reply, uint32_t code) {
        const Bytes wire = encode(reply);
        int status = zvte_socket_write(command_, wire.data(), wire.size());
        if (status == 0) status = zvte_socket_write(command_, &code, sizeof(code));
        if (status != 0 && stop_count() == 0)
            log_line(client_ + ": sending the response failed with " + status_name(status));
        if (status != 0) return status;
        if (!reply.empty()) log_line(client_ + ": reply items: " + shown(reply));
        log_line(client_ + ": response " + response_name(code));
        return 0;
    }

    // What a command answered OK does: a record it carries is kept, and its event follows.
    void effects(const Command &command, const std::vector<Value> &payload) {
        daemon_.keep(payload);
        const zvt_protocol::Event *event = event_of(command);
        if (event == nullptr) return;
        const Options &options = daemon_.options;
        switch (event->delivery) {
            case Delivery::kTestResult: {
                const auto found = options.test_results.find(command.word);
                const auto result = found != options.test_results.end()
                                        ? found->second
                                        : std::pair<uint32_t, uint32_t>(0, 0);
                return events_.post(make_event(event->word, {result.first, result.second}));
            }
            case Delivery::kDimensions:
                return events_.post(make_event(event->word, {daemon_.width, daemon_.height}));
            case Delivery::kValidity: {
                const bool valid = std::find(options.enrolled.begin(), options.enrolled.end(),
                                             payload[0].bytes) != options.enrolled.end();
                return events_.post(make_event(event->word, {valid ? 1u : 0u}));
            }
            case Delivery::kAuthentication: return verify(payload[0].bytes, payload[1].bytes);
            case Delivery::kImages: return events_.subscribe(true);
            case Delivery::kInjection: return events_.post(make_event(event->word, {}));
            case Delivery::kAuthenticationInfo: return;
        }
    }

    // Info 0, then for an enrolled user result 0, the finger (its 1-based place), a secure id and
    // a 16-byte token; for anyone else result 1.
    void verify(const Bytes &user, const Bytes &label) {
        const uint64_t count = ++daemon_.verifications;
        events_.post(make_event(ZVTE_CB_AUTHENTICATED_INFO, {0}));
        uint64_t finger = 0;
        for (size_t i = 0; i < daemon_.options.enrolled.size(); ++i)
            if (daemon_.options.enrolled[i] == user) finger = i + 1;
        if (finger == 0)
            return events_.post(make_event(ZVTE_CB_AUTHENTICATED, {1, 0, 0}, {Bytes()}));
        const uint64_t secure_id = fnv1a(user);
        Bytes token;
        append_number(&token, fnv1a(label, secure_id), 8);
        append_number(&token, count, 8);
        events_.post(make_event(ZVTE_CB_AUTHENTICATED, {0, finger, secure_id}, {token}));
    }

    const int number_;
    const std::string client_;  // "client N"
    zvte_socket_t *command_;
    Daemon &daemon_;
    EventChannel events_;
    bool served_ = false;
};

}  // namespace

void serve_client(int client, zvte_socket_t *command, Daemon &daemon) {
    Session(client, command, daemon).run();
}

}  // namespace zvt_simulator
