// The completion-model layer against curl on the same streams: a loopback provider streams about
// 8 MB of text and tool-argument deltas in each back end's wire format (then a short final turn);
// curl sends the same two requests the layer sent (the second carries the whole first reply back
// as history, as every vendor needs it) and only counts the reply bytes. Printed per back end: curl's time to
// last byte (its own time_total, summed over both requests), the layer's time to the parsed final
// response, their ratio, the tail the layer adds after the provider's last byte of the big reply,
// the parser's throughput reading the same bytes from memory, and the pages the layer's thread
// faulted in while it read the big reply (fresh memory costs far more than parsing it on a
// virtual machine, and a copy at the end of the turn lands in the tail). The ratio of the medians
// is followed by the median of each repetition's own ratio: the layer and curl run back to back
// in a repetition, so a load that comes and goes on the machine between repetitions cancels there.
//
//   llm_stream [--rate MB/s (0: unpaced)] [--size MB] [--runs N] [--warm-up N] [--only BACKEND]
//              [--parse-only 1] [--reading quick|document|both] [--receive-only 1] [--piece-bytes N]
//              [--spread 1]
//
// --piece-bytes sets the size of each text and argument piece (51): a piece of at most 15 bytes
// fits in its item's string without a heap block, as many of a real model's pieces do.
//
// Each back end's runs follow --warm-up runs (3) that are not counted: the process's first runs
// took curl and the layer alike up to twice as long as the later ones, so with one warm-up run the
// back end measured first (OpenRouter) showed curl at twice the time of the same bytes in the next.
//
// --parse-only reads each back end's stream from memory only, without server or curl: the
// figure to count instructions of (valgrind --tool=callgrind --toggle-collect='*parse_throughput*').
// --reading picks how the parser reads the events there: the frequent ones member by member (the
// default), every one through the whole document, or both side by side.
// --receive-only sends the layer's two requests again with the HTTP client alone, discarding the
// bytes: read on the requesting thread, and received on a pool thread through the read-ahead (as
// the layer receives them), each beside curl in the same repetition. What the layer adds to curl
// is then split into receiving and the rest (parsing, handing items over, writing the requests).
//
// --spread 1 runs each side on a processor of its own: curl and the layer's reading thread on the
// first processor the process may use (curl is started from that thread and keeps its processor),
// the layer's other threads (the one that receives a long reply) on the second, the provider on
// the third. Some kernels place a thread that wakes on the processor of the thread that woke it,
// to leave the others idle (the guest kernel of a virtual machine here does, and will not be told
// otherwise); unpaced, the provider, the layer's reader and its receiver then take turns on one
// processor for the whole stream, and the figures show that placement more than the layer, which
// parses on the processor that also sends and receives where curl only copies. Spread, they show
// what the layer adds where its threads run side by side, as a desktop's scheduler runs them.

#include "llm/agent.h"
#include "llm/http_model.h"
#include "llm/wire_scripts.h"
#include "platform/http/read_ahead.h"
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <httplib.h>
#include <mutex>
#include <optional>
#include <sched.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Where each side runs with --spread.
struct Spread {
    int client = 0; // curl's and the layer's reading thread's
    int layer = 0; // the layer's other threads'
    int provider = 0;
};

bool pin(pid_t thread, int processor)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    return ::sched_setaffinity(thread, sizeof set, &set) == 0;
}

// The first three processors this process may run on; nothing when it may use fewer.
std::optional<Spread> choose_spread()
{
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
    std::vector<int> processors;
    for (int i = 0; i < CPU_SETSIZE && processors.size() < 3; ++i)
        if (CPU_ISSET(i, &allowed)) processors.push_back(i);
    if (processors.size() < 3) return std::nullopt;
    return Spread {processors[0], processors[1], processors[2]};
}

// Puts every thread of this process but the caller's and `except` on `processor`: the layer's
// pool threads start when it first needs them, so this runs before every repetition.
void pin_other_threads(int processor, const std::set<pid_t>& except)
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return;
    const pid_t self = ::gettid();
    while (const dirent* entry = ::readdir(tasks)) {
        const pid_t thread = static_cast<pid_t>(std::atoi(entry->d_name));
        if (thread > 0 && thread != self && !except.contains(thread)) (void)pin(thread, processor);
    }
    ::closedir(tasks);
}

// About `target` bytes of the back end's stream: text pieces of `piece_size` bytes, then one call
// whose arguments arrive in such pieces (whole, for the vendors that send calls whole).
std::string big_body(const Backend& backend, size_t target, size_t piece_size)
{
    std::string words;
    for (const std::string_view sentence = "The quick motion graphic slides in from the left, ";
         words.size() < piece_size;)
        words += sentence.substr(0, piece_size - words.size());
    auto make = [&](size_t pieces) {
        FakeTurn turn;
        turn.usage = {1000, 2000, 3000};
        for (size_t i = 0; i < pieces; ++i)
            turn.text.push_back(words);
        FakeCall call {"call_big", "sink", {R"({"content":")"}};
        for (size_t i = 0; i < pieces; ++i)
            call.argument_pieces.push_back(words);
        call.argument_pieces.push_back(R"("})");
        turn.calls.push_back(std::move(call));
        return backend.stream(turn);
    };
    const size_t probe = make(1000).size();
    return make(std::max<size_t>(1000, 1000 * target / probe));
}

class SinkTool : public llm::Tool {
public:
    std::string name() const override { return "sink"; }
    std::string description() const override { return "Takes content."; }
    json::Value parameters() const override
    {
        return json::Object {{"type", "object"},
            {"properties", json::Object {{"content", json::Object {{"type", "string"}}}}}};
    }
    Result<std::string> call(std::string) override { return std::string(R"({"ok":true})"); }
    Result<json::Value> structured_call(std::string) override { return json::Object {{"ok", true}}; }
};

struct Server {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string big;
    std::string small;
    std::string content_type;
    double rate = 0; // bytes per millisecond; 0: unpaced
    std::atomic<int64_t> big_last_byte_ns {0};
    std::mutex requests_mutex;
    std::string first_request; // the bodies the layer sent, for curl to send again
    std::string final_request;
    std::optional<int> processor; // with --spread: where its threads answer
    std::set<pid_t> threads; // those that have answered, and the listening one (under the mutex)

    std::set<pid_t> answering_threads()
    {
        std::lock_guard lock(requests_mutex);
        return threads;
    }

    void start()
    {
        server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            if (processor) {
                // Before answering: the body is written from this thread.
                (void)pin(0, *processor);
                std::lock_guard lock(requests_mutex);
                threads.insert(::gettid());
            }
            const bool final_turn = request.body.find("call_big") != std::string::npos;
            {
                std::lock_guard lock(requests_mutex);
                (final_turn ? final_request : first_request) = request.body;
            }
            const std::string* body = final_turn ? &small : &big;
            response.set_chunked_content_provider(
                content_type, [this, body, final_turn](size_t, httplib::DataSink& sink) {
                    constexpr size_t chunk = 64 * 1024;
                    const auto start = Clock::now();
                    for (size_t at = 0; at < body->size(); at += chunk) {
                        if (rate > 0)
                            std::this_thread::sleep_until(
                                start + std::chrono::microseconds(static_cast<int64_t>(at / rate * 1000)));
                        if (!sink.write(body->data() + at, std::min(chunk, body->size() - at))) return false;
                    }
                    if (!final_turn) big_last_byte_ns = Clock::now().time_since_epoch().count();
                    sink.done();
                    return true;
                });
        });
        // Without it the server's last small writes of a reply wait for the reader's delayed
        // acknowledgement (tens of milliseconds on loopback), a stall that falls at random on
        // curl's requests or on the layer's and outweighs everything measured here.
        server.set_tcp_nodelay(true);
        port = server.bind_to_any_port("127.0.0.1");
        std::atomic<pid_t> listening {0};
        thread = std::thread([this, &listening] {
            if (processor) (void)pin(0, *processor);
            listening = ::gettid();
            server.listen_after_bind();
        });
        while (!listening)
            std::this_thread::yield();
        threads.insert(listening);
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server()
    {
        server.stop();
        if (thread.joinable()) thread.join();
    }
};

// With --spread, puts the layer's threads that started since the last call on their processor.
void place_layer_threads(const std::optional<Spread>& spread, Server& server)
{
    if (spread) pin_other_threads(spread->layer, server.answering_threads());
}

// A file holding `text`, removed with this.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& text)
    {
        char name[] = "/tmp/llm_stream_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::fprintf(stderr, "llm_stream: could not write a request body file\n");
            std::exit(1);
        }
        ::close(fd);
        path = name;
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

// curl's own time_total of the two requests, in milliseconds, on a warm connection as the layer's
// are (its client keeps its connections from turn to turn): a first post of the short final
// request opens the connection the two counted ones reuse, and its time is left out.
double curl_time(const std::string& url, const TempFile& first, const TempFile& final)
{
    process::Options options;
    options.program = "curl";
    for (const std::string* body : {&final.path, &first.path, &final.path}) {
        if (!options.args.empty()) options.args.push_back("--next");
        options.args.insert(options.args.end(),
            {"-s", "-o", "/dev/null", "-w", "%{time_total}\n", "-X", "POST", "-H",
                "Content-Type: application/json", "--data-binary", "@" + *body, url});
    }
    options.stdout_mode = process::Stdio::Piped;
    auto child = process::Child::spawn(options);
    if (!child) {
        std::fprintf(stderr, "llm_stream: %s\n", child.error().c_str());
        std::exit(1);
    }
    auto out = child->take_stdout();
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    (void)child->wait();
    double total = 0;
    size_t start = text.find('\n');
    if (start == std::string::npos) return total;
    for (size_t end; (end = text.find('\n', ++start)) != std::string::npos; start = end)
        total += std::stod(text.substr(start, end - start)) * 1000;
    return total;
}

// Minor page faults of the calling thread so far.
double thread_page_faults()
{
    rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_minflt);
}

double parse_throughput(
    const Backend& backend, const std::string& body, llm::EventReading reading = llm::EventReading::Quick)
{
    const auto start = Clock::now();
    auto parser = llm::make_wire_parser(backend.provider, reading);
    llm::ItemQueue items;
    constexpr size_t chunk = 16 * 1024;
    for (size_t at = 0; at < body.size(); at += chunk) {
        if (!parser->feed(std::string_view(body).substr(at, chunk), items)) std::exit(1);
        items.clear();
    }
    if (!parser->finish(items)) std::exit(1);
    return static_cast<double>(body.size()) / 1e6 / (ms(Clock::now() - start) / 1000);
}

enum class Receiving { Direct, ReadAhead };

// The time of sending `body` and receiving the whole reply with the client alone, in milliseconds.
double client_time(http::Client& client, const std::string& url, const std::string& body, Receiving receiving)
{
    const auto start = Clock::now();
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    auto ahead = std::make_unique<http::ReadAhead>(std::stop_token {});
    request.stop = ahead->stop_token();
    auto opened = client.open(std::move(request));
    if (!opened) {
        std::fprintf(stderr, "llm_stream: %s\n", opened.error().c_str());
        std::exit(1);
    }
    size_t bytes = 0;
    const auto count = [&](std::string_view chunk) -> Result<void> {
        bytes += chunk.size();
        return {};
    };
    if (receiving == Receiving::Direct) {
        if (!opened->read_into(count)) std::exit(1);
    } else {
        ahead->start(std::move(*opened));
        for (;;) {
            auto more = ahead->read_some(count);
            if (!more) std::exit(1);
            if (!*more) break;
        }
    }
    return ms(Clock::now() - start);
}

// Receiving alone, our client beside curl: see --receive-only.
void receive_only(const Backend& backend, Server& server, const std::string& base, int warm_up, int runs,
    const std::optional<Spread>& spread)
{
    auto client = http::Client::create();
    if (!client) std::exit(1);
    std::unique_lock lock(server.requests_mutex);
    const std::string first_body = server.first_request;
    const std::string final_body = server.final_request;
    lock.unlock();
    const TempFile first(first_body);
    const TempFile final_request(final_body);
    const std::string url = base + backend.path;
    std::vector<double> curl_ms, direct_ms, ahead_ms, direct_ratio, ahead_ratio;
    for (int run = 0; run < warm_up + runs; ++run) {
        place_layer_threads(spread, server);
        const double direct = client_time(*client, url, first_body, Receiving::Direct)
            + client_time(*client, url, final_body, Receiving::Direct);
        const double ahead = client_time(*client, url, first_body, Receiving::ReadAhead)
            + client_time(*client, url, final_body, Receiving::ReadAhead);
        const double curl = curl_time(url, first, final_request);
        if (run < warm_up) continue;
        curl_ms.push_back(curl);
        direct_ms.push_back(direct);
        ahead_ms.push_back(ahead);
        direct_ratio.push_back(direct / curl);
        ahead_ratio.push_back(ahead / curl);
    }
    std::printf("%-16s %10.1f %10.1f %7.2f %12.1f %7.2f\n", backend.name.c_str(), median(curl_ms),
        median(direct_ms), median(direct_ratio), median(ahead_ms), median(ahead_ratio));
}

} // namespace

int main(int argc, char** argv)
{
    double rate_mb = 0;
    double size_mb = 8;
    int runs = 5;
    int warm_up = 3;
    size_t piece_size = 51;
    std::string only;
    bool parse_only = false;
    bool document_only = false;
    bool compare = false;
    bool receive = false;
    bool spread_asked = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rate")
            rate_mb = std::stod(argv[i + 1]);
        else if (flag == "--size")
            size_mb = std::stod(argv[i + 1]);
        else if (flag == "--runs")
            runs = std::stoi(argv[i + 1]);
        else if (flag == "--piece-bytes")
            piece_size = std::max<size_t>(1, std::stoul(argv[i + 1]));
        else if (flag == "--warm-up")
            warm_up = std::stoi(argv[i + 1]);
        else if (flag == "--only")
            only = argv[i + 1];
        else if (flag == "--parse-only")
            parse_only = std::string(argv[i + 1]) != "0";
        else if (flag == "--receive-only")
            receive = std::string(argv[i + 1]) != "0";
        else if (flag == "--spread")
            spread_asked = std::string(argv[i + 1]) != "0";
        else if (flag == "--reading") {
            // quick (the default), document (every event through the document) or both
            document_only = std::string(argv[i + 1]) == "document";
            compare = std::string(argv[i + 1]) == "both";
        }
    }
    if (parse_only) {
        for (const auto& backend : all_backends()) {
            if (!only.empty() && backend.name != only) continue;
            const std::string body = big_body(backend, static_cast<size_t>(size_mb * 1e6), piece_size);
            std::vector<double> rates, document_rates;
            for (int run = 0; run < runs; ++run) {
                if (!document_only) rates.push_back(parse_throughput(backend, body));
                if (document_only || compare)
                    document_rates.push_back(parse_throughput(backend, body, llm::EventReading::Document));
            }
            std::printf("%-16s %8.1f MB parsed from memory at %6.0f MB/s", backend.name.c_str(),
                static_cast<double>(body.size()) / 1e6, median(document_only ? document_rates : rates));
            if (compare)
                std::printf(" (every event through the document: %6.0f MB/s)", median(document_rates));
            std::printf("\n");
        }
        return 0;
    }
    process::ignore_sigpipe();
    std::optional<Spread> spread;
    if (spread_asked) {
        spread = choose_spread();
        if (!spread || !pin(0, spread->client)) {
            std::printf("--spread needs three processors this process may run on\n");
            return 0;
        }
    }
    std::printf("provider paced at %s; median of %d runs after %d warm-up runs\n",
        rate_mb > 0 ? (std::to_string(static_cast<int>(rate_mb)) + " MB/s").c_str() : "full speed", runs,
        warm_up);
    if (spread)
        std::printf("each side on a processor of its own: curl and the layer's reader on %d, the layer's "
                    "receiver on %d, the provider on %d\n",
            spread->client, spread->layer, spread->provider);
    if (receive)
        std::printf("%-16s %10s %10s %7s %12s %7s\n", "back end", "curl ms", "client ms", "ratio",
            "read-ahead ms", "ratio");
    else
        std::printf("%-16s %8s %10s %10s %7s %9s %9s %11s %7s\n", "back end", "MB", "curl ms", "layer ms",
            "ratio", "run ratio", "tail ms", "parse MB/s", "faults");
    for (const auto& backend : all_backends()) {
        if (!only.empty() && backend.name != only) continue;
        Server server;
        server.big = big_body(backend, static_cast<size_t>(size_mb * 1e6), piece_size);
        server.small = backend.stream(FakeTurn {.text = {"done"}, .usage = {1, 1, 2}});
        server.content_type = backend.content_type;
        server.rate = rate_mb * 1000;
        if (spread) server.processor = spread->provider;
        server.start();
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
        auto model = llm::ClientBuilder(backend.provider)
                         .api_key(crypto::SecretString("bench"))
                         .base_url(base)
                         .build();
        if (!model) return 1;
        auto agent = llm::AgentBuilder(*model, "m-1")
                         .default_max_turns(2)
                         .tool(std::make_shared<SinkTool>())
                         .build();

        if (receive) {
            // One turn of the layer's records the two request bodies.
            auto stream = agent.stream("go");
            while (stream.next()) { }
            receive_only(backend, server, base, warm_up, runs, spread);
            continue;
        }
        std::vector<double> curl_ms, layer_ms, run_ratio, tail_ms, parse_rate, faults;
        // The warm-up runs fill the connection pool, the heap and the page cache, and are not counted.
        for (int run = 0; run < warm_up + runs; ++run) {
            if (run == warm_up)
                curl_ms.clear(), layer_ms.clear(), run_ratio.clear(), tail_ms.clear(), parse_rate.clear(),
                    faults.clear();
            place_layer_threads(spread, server);
            const double faults_before = thread_page_faults();
            const auto start = Clock::now();
            auto stream = agent.stream("go");
            Clock::time_point big_parsed {};
            bool final = false;
            while (auto item = stream.next()) {
                if (std::holds_alternative<llm::UsageItem>(*item) && big_parsed == Clock::time_point {}) {
                    big_parsed = Clock::now();
                    faults.push_back(thread_page_faults() - faults_before);
                }
                if (std::holds_alternative<llm::StreamError>(*item)) {
                    std::fprintf(stderr, "%s: %s\n", backend.name.c_str(),
                        std::get<llm::StreamError>(*item).message.c_str());
                    return 1;
                }
                final = final || std::holds_alternative<llm::FinalResponse>(*item);
            }
            if (!final) return 1;
            layer_ms.push_back(ms(Clock::now() - start));
            tail_ms.push_back(
                ms(big_parsed - Clock::time_point(Clock::duration(server.big_last_byte_ns.load()))));
            parse_rate.push_back(parse_throughput(backend, server.big));

            std::unique_lock lock(server.requests_mutex);
            const TempFile first(server.first_request);
            const TempFile final_request(server.final_request);
            lock.unlock();
            curl_ms.push_back(curl_time(base + backend.path, first, final_request));
            run_ratio.push_back(layer_ms.back() / curl_ms.back());
        }
        const double curl = median(curl_ms);
        const double layer = median(layer_ms);
        std::printf("%-16s %8.1f %10.1f %10.1f %7.2f %9.2f %9.2f %11.0f %7.0f\n", backend.name.c_str(),
            static_cast<double>(server.big.size()) / 1e6, curl, layer, layer / curl, median(run_ratio),
            median(tail_ms), median(parse_rate), median(faults));
    }
    return 0;
}
