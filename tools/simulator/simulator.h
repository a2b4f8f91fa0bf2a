// zvt_simulator: a simulated sensor HAL daemon on the library's server-side transport. It answers
// from the protocol description: every command's payload is read item by item, its reply items
// come from what the daemon holds (by the items' field keys), and its event from the event's
// items; what stays per command is the sensor's own behaviour (verification, the test results,
// subscription and injection).
#ifndef ZVT_SIMULATOR_H
#define ZVT_SIMULATOR_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "socket_path.h"
#include "wire.h"
#include "zvte_socket.h"

namespace zvt_simulator {

using zvt_tools::Bytes;
using zvt_tools::Command;
using zvt_tools::Value;

// What the simulator does instead of answering a command, for testing.
enum class Fault {
    kCloseEvent,    // close the event channel, then answer as usual
    kCloseCommand,  // close the command channel without answering
    kStall,         // never answer; keep the connection until the client goes
};

// The two words of a test-result event.
struct TestResult {
    uint32_t qualifier = 0;
    uint32_t result = 0;
};

struct Options {
    std::string socket_path;  // --socket, else $ZVT_SOCKET, else /data/zvt/socket
    mode_t socket_mode = zvt_tools::kDefaultSocketMode;
    std::map<uint32_t, uint32_t> responses;       // command word -> response code
    std::map<uint32_t, Fault> faults;             // command word -> fault
    std::map<uint32_t, TestResult> test_results;  // test command word -> its event's words
    double frame_rate = 10.0;
    uint8_t width = 128;
    uint8_t height = 160;
    std::vector<Bytes> enrolled = {{'o', 'w', 'n', 'e', 'r'}};
    std::vector<uint32_t> finger_ids = {7, 8, 9};  // what the legacy database upgrade yields
    bool derived_answers = false;  // response codes and replies derived from the request
    bool sequence_events = false;  // events carry their channel's sequence number
    double event_rate = 0;         // random events per second, 0 for none
    uint64_t seed = 1;
    bool json = false;
};

zvt_tools::Asked parse_options(int argc, char **argv, Options *options, std::string *error);
std::string usage_text();

// Prints "zvt_simulator: ", the UTC time and the text as one line; a failed write stops the
// simulator.
void log_line(const std::string &text);
// Values as the log shows them: "user id \"owner\", flags 1, switch_xy 0, ...".
std::string shown(const std::vector<Value> &values);

struct DeadPixel {
    uint8_t x;
    uint8_t y;
};

// The simulated sensor and what the daemon holds across clients.
class Daemon {
public:
    explicit Daemon(const Options &options);
    const Options &options;
    const uint8_t width, height;
    const std::vector<DeadPixel> dead_pixels;
    uint64_t verifications = 0;

    // The reply items of a command from what the daemon holds by their field keys; an item it
    // holds nothing for is zero.
    std::vector<Value> reply(const Command &command) const;
    // A record a client sent is a setting the daemon keeps, and answers with from then on.
    void keep(const std::vector<Value> &payload);

private:
    std::map<std::string, Value> held_;
};

// One event: its description and values, laid out on the wire when it is sent.
struct Event {
    const zvt_protocol::Event *event;
    std::vector<Value> values;
};
// The event with the values given, item by item as it sends them.
Event make_event(uint32_t word, const std::vector<uint64_t> &numbers,
                 const std::vector<Bytes> &blocks = {});

// --derived-answers: the request's key (FNV-1a of its bytes through MurmurHash3's finaliser),
// the response code it gives, and the reply items it gives by their kind.
uint32_t request_key(const Bytes &request);
uint32_t derived_response(uint32_t key);
void derive_reply(uint32_t key, std::vector<Value> *reply);
// --sequence-events: the payload of an event that can carry its sequence number.
void sequence_event(Event *event, uint32_t sequence);
// --event-rate: the next event of the seeded stream.
Event random_event(uint64_t *state, const Daemon &daemon);

// Frames: fingerprint-like 8-bit greyscale images whose ridges drift from frame to frame.
std::vector<DeadPixel> choose_dead_pixels(uint8_t width, uint8_t height);
Bytes render_frame(uint8_t width, uint8_t height, uint32_t sequence,
                   const std::vector<DeadPixel> &dead);
// images_blob: width, height, image count (1), bits per pixel (8), then the image.
Bytes images_blob(uint8_t width, uint8_t height, const Bytes &frame);
// dead_pixel_byte_list: column, then row, per dead pixel.
Bytes dead_pixel_byte_list(const std::vector<DeadPixel> &dead);

// The daemon's side of one client's event channel: a thread that sends the events commands
// post, streams subscription frames and reads back the library's answers. Commands never wait
// for it.
class EventChannel {
public:
    EventChannel(int client, const Daemon &daemon);
    ~EventChannel() { close(); }
    // Takes the endpoint over and starts sending.
    void open(zvte_socket_t *endpoint);
    // Queues an event; once the channel is closed or failed it is dropped and logged.
    void post(Event event);
    void start_subscription();
    void stop_subscription();
    // Stops the thread and closes the channel. With a grace period, the event in progress may
    // first take what the client sent already (an injection answer). Idempotent.
    void close(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

private:
    void run();
    void run_stream();
    bool perform(Event event);
    void read_answer();
    Event next_frame();
    void fail(int status, const char *name);

    const int client_;
    const Daemon &daemon_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    std::deque<Event> queue_;
    bool streaming_ = false;
    uint32_t next_frame_number_ = 0;
    uint32_t sent_ = 0;  // the last sequence number given
    std::chrono::steady_clock::time_point next_frame_at_;
    zvte_socket_t *endpoint_ = nullptr;
    std::thread thread_;
    std::thread stream_;  // --event-rate
};

// One client: passes it the event channel, then serves its commands until it goes.
class Session {
public:
    Session(int client, zvte_socket_t *command, Daemon &daemon);
    ~Session();
    void run();

private:
    bool pass_event_channel();
    bool serve(uint32_t word);
    int read_payload(const Command &command, std::vector<Value> *payload, Bytes *raw);
    bool fault(const Command &command);
    int answer(const std::vector<Value> &reply, uint32_t code);
    void effects(const Command &command, const std::vector<Value> &payload);
    void verify(const Bytes &user, const Bytes &label);
    void disconnected(int status, const char *during);

    const int client_;
    zvte_socket_t *command_;
    Daemon &daemon_;
    EventChannel events_;
    bool served_ = false;
};

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_H
