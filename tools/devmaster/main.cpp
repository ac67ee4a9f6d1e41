// pavix-devmaster: a development control plane. It serves one edge
// configuration document from a file to a node, bumps its version when the
// file changes, hands out a pending ACME challenge and writes everything the
// node reports to a log, one JSON line per report.

#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "control_plane.hpp"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  pavix-devmaster -doc FILE (-token TOKEN | -token-file FILE) [options]\n"
    "      serve the node API for the document in FILE\n"
    "  pavix-devmaster set-challenge FILE DOMAIN TOKEN KEY_AUTH\n"
    "      make the next heartbeats carry this ACME HTTP-01 challenge\n"
    "  pavix-devmaster clear-challenge FILE\n"
    "      stop sending a challenge\n"
    "\n"
    "options of the server:\n"
    "  -doc FILE          edge configuration document (a JSON object); edit it at any\n"
    "                     time, every change is served under a new version\n"
    "  -token TOKEN       the node's token (visible in ps; prefer -token-file)\n"
    "  -token-file FILE   read the node's token from the first line of FILE\n"
    "  -listen ADDR:PORT  where to listen (default 127.0.0.1:8080)\n"
    "  -challenge FILE    pending challenge file (default: challenge.json beside -doc)\n"
    "  -log FILE          report log, one JSON line per heartbeat and statistics\n"
    "                     upload (default: devmaster.log beside -doc)\n";

// Returns exit code 2 for a wrong command line, while failures in carrying out a correct one give
// 1.
int usageError(const std::string& message) {
    std::fprintf(stderr, "pavix-devmaster: %s\n\n%s", message.c_str(), kUsage);
    return 2;
}

// For conf/edge.json the name lands in conf; a bare edge.json has an empty parent path, which
// leaves the name relative to the current directory.
std::string beside(const std::string& file, const char* name) {
    return (std::filesystem::path(file).parent_path() / name).string();
}

int setChallenge(const std::vector<std::string>& args) {
    if (args.size() != 4) return usageError("set-challenge takes FILE DOMAIN TOKEN KEY_AUTH");
    // Starts at 1 because args[0] is the file; the other three are the texts of the challenge.
    for (size_t i = 1; i < 4; ++i) {
        if (args[i].empty()) return usageError("set-challenge: DOMAIN, TOKEN and KEY_AUTH must not be empty");
    }
    auto done = pavix::devmaster::writeChallenge(args[0], {args[1], args[2], args[3]});
    if (!done) {
        std::fprintf(stderr, "pavix-devmaster: %s\n", done.error().message.c_str());
        return 1;
    }
    return 0;
}

int clearChallenge(const std::vector<std::string>& args) {
    if (args.size() != 1) return usageError("clear-challenge takes FILE");
    auto done = pavix::devmaster::clearChallenge(args[0]);
    if (!done) {
        std::fprintf(stderr, "pavix-devmaster: %s\n", done.error().message.c_str());
        return 1;
    }
    return 0;
}

// Parses "-name value", "-name=value" and the same with two dashes.
bool parseOptions(int argc, char** argv, std::map<std::string, std::string>& out,
                  std::string& error) {
    static const char* known[] = {"doc", "token", "token-file", "listen", "challenge", "log"};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // This also refuses a lone dash and an empty argument, so arg[1] below is a real
        // character.
        if (arg.size() < 2 || arg[0] != '-') {
            error = "unexpected argument " + arg;
            return false;
        }
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        std::string value;
        bool inline_value = false;
        // Splits at the first equals sign, so the value may contain more of them: -token=a=b gives
        // the name token and the value a=b.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inline_value = true;
        }
        // Help ends the parsing at once, so the arguments after it are not checked.
        if (name == "h" || name == "help") {
            out["help"] = "";
            return true;
        }
        bool isKnown = false;
        for (const char* k : known) isKnown |= name == k;
        if (!isKnown) {
            error = "unknown option -" + name;
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                error = "option -" + name + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like: in -token -doc, the text -doc
            // becomes the token. Advancing i keeps the loop from reading it as an option.
            value = argv[++i];
        }
        // When an option is repeated, the last value wins.
        out[name] = value;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        std::string command = argv[1];
        // The argc test is needed first: with no arguments, argv + 2 would lie beyond the end of
        // the range.
        std::vector<std::string> rest(argv + 2, argv + argc);
        if (command == "set-challenge") return setChallenge(rest);
        if (command == "clear-challenge") return clearChallenge(rest);
    }

    std::map<std::string, std::string> opt;
    std::string error;
    if (!parseOptions(argc, argv, opt, error)) return usageError(error);
    if (opt.contains("help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!opt.contains("doc")) return usageError("-doc is required");
    // The two are equal when both or neither were given, and both cases are refused.
    if (opt.contains("token") == opt.contains("token-file")) {
        return usageError("give the node's token with exactly one of -token and -token-file");
    }

    pavix::devmaster::Settings settings;
    settings.documentPath = opt["doc"];
    settings.challengePath =
        opt.contains("challenge") ? opt["challenge"] : beside(settings.documentPath, "challenge.json");
    settings.reportLogPath =
        opt.contains("log") ? opt["log"] : beside(settings.documentPath, "devmaster.log");
    if (opt.contains("token-file")) {
        auto content = pavix::devmaster::readFile(opt["token-file"]);
        if (!content) {
            std::fprintf(stderr, "pavix-devmaster: %s\n", content.error().message.c_str());
            return 1;
        }
        // Without a line break find_first_of gives npos and substr takes the whole text. Spaces
        // are kept as part of the token.
        settings.token = content->substr(0, content->find_first_of("\r\n"));
    } else {
        settings.token = opt["token"];
    }
    // Catches an empty -token= as well as a token file whose first line is blank.
    if (settings.token.empty()) return usageError("the node's token must not be empty");

    std::string listen = opt.contains("listen") ? opt["listen"] : "127.0.0.1:8080";
    // The last colon is the separator, so [::1]:8080 splits into [::1] and 8080.
    auto colon = listen.rfind(':');
    int port = -1;
    if (colon != std::string::npos) {
        try {
            size_t used = 0;
            port = std::stoi(listen.substr(colon + 1), &used);
            // stoi stops at the first character that is not part of the number, and used says how
            // far it got: for 80x it is 2 against 3 characters, so the port is refused. Empty or
            // oversized text throws and ends as -1 too.
            if (used != listen.size() - colon - 1) port = -1;
        } catch (...) {
            port = -1;
        }
    }
    // Port 0 is allowed and asks for a free port further down. Without a colon port is still -1,
    // and a colon at position 0 means the address is missing.
    if (port < 0 || port > 65535 || colon == 0) {
        return usageError("-listen wants ADDR:PORT, for example 127.0.0.1:8080, not " + listen);
    }
    std::string host = listen.substr(0, colon);
    // Brackets only set an IPv6 address apart from the port; binding and the loopback comparison
    // below use the bare ::1.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    // The plane gets a copy, because the paths in settings are still needed for the start-up log
    // line.
    pavix::devmaster::ControlPlane plane(settings);
    if (auto opened = plane.open(); !opened) {
        std::fprintf(stderr, "pavix-devmaster: %s\n", opened.error().message.c_str());
        return 1;
    }

    // Signals go to one waiting thread, which stops the server cleanly.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before any thread is started, since new threads inherit the mask. A thread with
    // these signals unblocked could receive one, and the default action would end the process
    // before stop() runs.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server server;
    // The limit is 1048576 bytes; httplib refuses a larger body itself, before the handler is
    // called.
    server.set_payload_max_length(1 << 20);
    auto handler = [&plane](const httplib::Request& req, httplib::Response& res) {
        plane.handle(req, res);
    };
    // The same handler is registered for each of these methods so that a wrong path or method
    // reaches handle() and gets its explanatory refusal, not the library's bare 404.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    server.Options(".*", handler);

    if (port == 0) {
        // Returns the port the system chose, or a negative number on failure, so one test below
        // covers both branches. The log line then shows the real port.
        port = server.bind_to_any_port(host);
    } else if (!server.bind_to_port(host, port)) {
        port = -1;
    }
    if (port < 0) {
        std::fprintf(stderr,
                     "pavix-devmaster: cannot listen on %s (is another program using the port?)\n",
                     listen.c_str());
        return 1;
    }
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
        pavix::logLine("devmaster: warning: listening on " + host +
                       ", not on loopback; this is a development tool");
    }
    pavix::logLine("devmaster: listening on http://" + host + ":" + std::to_string(port) +
                   "; document " + settings.documentPath + ", challenge file " +
                   settings.challengePath + ", reports to " + settings.reportLogPath);

    std::thread stopper([&server, &stopSignals] {
        int signal = 0;
        // Works only because the signals are blocked; sigwait then takes a pending one, even if it
        // arrived before this thread started.
        sigwait(&stopSignals, &signal);
        server.stop();
    });
    // Joining would hang main if the server failed by itself, since no signal would come to end
    // sigwait.
    stopper.detach();
    // Blocks until stop() is called or the server fails, and the result decides the exit code.
    bool clean = server.listen_after_bind();
    pavix::logLine(clean ? "devmaster: stopped" : "devmaster: the server failed");
    return clean ? 0 : 1;
}
