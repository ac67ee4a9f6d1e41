// bench-agent [SITES] [SCRATCH_DIR]
//
// Serves a generated document of SITES sites (10,000 by default; half with a
// certificate chain and key, three origins and four cache rules each) from a
// local control plane and prints:
//   - peak resident memory and CPU time of `pavix-agent -once -dry-run`
//     syncing it (fetch, decode, render of the whole work directory);
//   - CPU and wall time of one heartbeat (metrics, encode, exchange, decode),
//     with and without the health probe.

#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "agent/agent.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds text with the outline of a PEM block around random base64 letters, so it has a realistic
// size but holds no real certificate or key. Four letters stand for three bytes: 1300 bytes give
// 1733 letters, with 27 breaks inside the body. The generator is shared by reference, so
// successive blocks differ.
std::string pem(const char* label, size_t bytes, std::mt19937& rng) {
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The doubled backslash leaves a backslash and an n in the text, since the block is pasted
    // into a JSON string, where a raw line break would be invalid.
    std::string out = std::string("-----BEGIN ") + label + "-----\\n";
    for (size_t i = 0; i < bytes * 4 / 3; ++i) {
        out += b64[rng() % 64];
        if (i % 64 == 63) out += "\\n";
    }
    return out + "\\n-----END " + label + "-----\\n";
}

std::string document(int sites, const std::string& cacheDir) {
    // The fixed seed yields the same document on every run with the same site count and cache
    // path, which keeps figures comparable.
    std::mt19937 rng(7);
    std::string d = "{\"version\":77,\"generated_at\":1765800000,\"node\":{\"id\":3,\"name\":\"bench\"},"
                    "\"global\":{\"client_max_body_size\":\"100m\",\"cache_path\":\"" + cacheDir +
                    "\",\"cache_max_size\":\"20g\",\"cc\":{\"enabled\":true,\"limit\":100,\"window\":10,"
                    "\"action\":\"js\"},\"waf\":{\"ip_blacklist\":[],\"ip_whitelist\":[],\"uri_blacklist\":[],"
                    "\"ua_blacklist\":[]}},\"sites\":[";
    for (int i = 0; i < sites; ++i) {
        std::string id = std::to_string(1000 + i);
        if (i > 0) d += ',';
        d += "{\"id\":" + id + ",\"domains\":[\"s" + id + ".example.com\",\"www.s" + id + ".example.com\"],"
             "\"origin\":{\"scheme\":\"http\",\"host\":\"\",\"port\":0,\"host_header\":\"\"},\"origins\":[";
        for (int o = 0; o < 3; ++o) {
            // The modulus keeps the second octet within 0 to 249 however many sites are asked for.
            d += std::string(o ? "," : "") + "{\"host\":\"10." + std::to_string(i % 250) + "." +
                 std::to_string(o) + ".1\",\"port\":8080,\"weight\":" + std::to_string(o + 1) +
                 ",\"backup\":" + (o == 2 ? "true" : "false") + "}";
        }
        d += "],\"cache\":{\"enabled\":true,\"rules\":[{\"type\":\"ext\",\"value\":\"jpg,png,css,js\",\"ttl\":86400},"
             "{\"type\":\"ext\",\"value\":\"html\",\"ttl\":60},{\"type\":\"prefix\",\"value\":\"/static/\","
             "\"ttl\":600},{\"type\":\"prefix\",\"value\":\"/dl\",\"ttl\":0}]},";
        if (i % 2 == 0) {
            d += "\"ssl\":{\"cert\":\"" + pem("CERTIFICATE", 1300, rng) + pem("CERTIFICATE", 1300, rng) +
                 "\",\"key\":\"" + pem("PRIVATE KEY", 1218, rng) + "\",\"force_https\":false},";
        }
        d += "\"cc\":{\"enabled\":true,\"limit\":60,\"window\":10,\"action\":\"captcha\"},"
             "\"waf\":{\"ip_blacklist\":[\"192.0.2.0/24\"],\"ip_whitelist\":[],\"uri_blacklist\":[\"/wp-admin\"],"
             "\"ua_blacklist\":[\"sqlmap\"]},\"websocket\":true,\"status\":1}";
    }
    return d + "]}";
}

// Adds user and system time. The microsecond parts may together exceed a second: 1.7 s and 0.6 s
// become 1 + 1300000 / 1e6 = 2.3.
double cpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the calling thread's clock alone, so the HTTP server's threads in this same process do not
// count towards the agent's figure.
double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reports averages over the timed rounds; the warm-up rounds run before either clock is read. A
// failed round still counts in the averages, so the figures mean little unless the failure count
// is 0.
void heartbeats(pavix::agent::Agent& agent, const char* label) {
    constexpr int kWarmup = 5, kRounds = 200;
    for (int i = 0; i < kWarmup; ++i) (void)agent.heartbeat();
    double cpu0 = threadCpu();
    auto t0 = Clock::now();
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) failures += agent.heartbeat() ? 0 : 1;
    double cpu = (threadCpu() - cpu0) / kRounds;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count() / kRounds;
    std::printf("heartbeat %-28s cpu %7.1f us   wall %7.1f us   (%d rounds, %d failed)\n", label, cpu * 1e6,
                wall * 1e6, kRounds, failures);
}

}  // namespace

int main(int argc, char** argv) {
    int sites = argc > 1 ? std::atoi(argv[1]) : 10000;
    fs::path scratch = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / ("bench-agent-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    fs::path work = scratch / "work";

    std::string doc = document(sites, (scratch / "cache").string());
    httplib::Server server;
    // The handler holds a reference to the document, which must therefore stay alive and unchanged
    // until the serving thread is joined.
    server.Get("/api/node/config", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(doc, "application/json");
    });
    server.Post("/api/node/heartbeat", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"config_version\":77}", "application/json");
    });
    // Replies leave at once, so the figures show the agent, not delayed ACKs.
    server.set_tcp_nodelay(true);
    // Binding comes before the thread starts because the system picks the port, and the master URL
    // needs it.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string master = "http://127.0.0.1:" + std::to_string(port);
    std::printf("document: %d sites, %.1f MB\n", sites, static_cast<double>(doc.size()) / 1e6);

    // The second run starts from whatever the first left in the work directory.
    for (int run = 1; run <= 2; ++run) {
        auto t0 = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            execl(PAVIX_AGENT_BIN, "pavix-agent", "-once", "-dry-run", "-master", master.c_str(), "-token", "bench",
                  "-workdir", work.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. Unlike exit, _exit does not flush the stdio buffers
            // copied by fork, so the document line cannot be printed twice.
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        // wait4 returns the usage of this one child, so neither the benchmark's own memory nor the
        // other run leaks into the figures.
        wait4(pid, &status, 0, &usage);
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // Exit -1 stands for a child ended by a signal. Linux gives ru_maxrss in kilobytes, hence
        // the division by 1024.
        std::printf("sync -once -dry-run (%s work dir): exit %d, peak RSS %.1f MB, cpu %.2f s, wall %.2f s\n",
                    run == 1 ? "empty" : "existing", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                    static_cast<double>(usage.ru_maxrss) / 1024.0, cpuSeconds(usage), wall);
    }

    using pavix::agent::Agent;
    using pavix::agent::AgentSettings;
    AgentSettings settings;
    settings.MasterURL = master;
    settings.Name = "bench";
    settings.Token = "bench";
    settings.Workdir = work.string();
    settings.Openresty = "openresty";
    settings.Interval = std::chrono::seconds(10);
    settings.DryRun = true;
    // Only heartbeat() is called on these agents, never Run(), so no timer or sync runs beside the
    // measurement. A dry run skips the edgeAlive() probe and reports "stopped".
    Agent dry(settings);
    heartbeats(dry, "(dry run, no probe)");
    settings.DryRun = false;
    Agent normal(settings);
    heartbeats(normal, "(with health probe)");

    // Stopping makes listen_after_bind return so that the join can finish; destroying a thread
    // that is still joinable would terminate the process.
    server.stop();
    serving.join();
    // A scratch directory named on the command line is left in place with its contents.
    if (argc <= 2) fs::remove_all(scratch);
    return 0;
}
