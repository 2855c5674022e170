// Runs the built engine as a child process and talks to it over loopback, as a client
// would. The engine is started on port 0 and the bound port read from its banner.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <mutex>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace engine_test {

inline std::string unstamped(const std::string& text)
{
    static const std::regex stamp(R"(\[\d\d:\d\d:\d\d\])");
    return std::regex_replace(text, stamp, "");
}

class EngineProcess {
public:
    struct Options {
        Options(std::vector<std::string> a, std::map<std::string, std::string> e = {}, std::string dir = {},
                bool stdoutToo = false)
            : args(std::move(a)), env(std::move(e)), cwd(std::move(dir)), captureStdout(stdoutToo)
        {
        }
        std::vector<std::string> args;
        std::map<std::string, std::string> env; // replaces the whole environment when set
        std::string cwd;
        bool captureStdout = false; // standard output joins the captured error stream
    };

    explicit EngineProcess(Options options)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argvStrings{ORLIMO_ENGINE_PATH};
        argvStrings.insert(argvStrings.end(), options.args.begin(), options.args.end());
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);

        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDERR_FILENO);
            if (options.captureStdout) dup2(fds[1], STDOUT_FILENO);
            if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
            std::vector<char*> argv, envp;
            for (auto& s : argvStrings) argv.push_back(s.data());
            argv.push_back(nullptr);
            for (auto& s : envStrings) envp.push_back(s.data());
            envp.push_back(nullptr);
            if (options.env.empty()) execv(argv[0], argv.data());
            else execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(fds[1]);
        stderr_ = fds[0];
        // Drained continuously: an engine whose console pipe fills up would block.
        reader_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                const ssize_t r = read(stderr_, buf, sizeof buf);
                if (r <= 0) break;
                std::lock_guard lock(mutex_);
                output_.append(buf, static_cast<std::size_t>(r));
            }
            std::lock_guard lock(mutex_);
            closed_ = true;
        });
    }

    ~EngineProcess()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        reader_.join();
        close(stderr_);
    }

    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // Waits until the error stream holds `marker` or the process closed it; true when found.
    bool waitFor(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (output_.find(marker) != std::string::npos) return true;
                if (closed_) return false;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits for the start-up banner and returns the port it announces.
    int start()
    {
        if (!waitFor("Ready.\n")) throw std::runtime_error("engine did not start: " + output());
        static const std::regex listening(R"(Listening on http://127\.0\.0\.1:(\d+))");
        std::smatch m;
        const std::string text = output();
        if (!std::regex_search(text, m, listening)) throw std::runtime_error("no port in banner");
        port_ = std::stoi(m[1]);
        return port_;
    }

    // Exit code once the process has ended on its own (start-up failures).
    int waitExit()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        waitFor("\x01never\x01", std::chrono::seconds(20)); // until the pipe is drained
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool alive() const { return !exited_ && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string output() const
    {
        std::lock_guard lock(mutex_);
        return output_;
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stderr_ = -1;
    bool exited_ = false;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::string output_;
    bool closed_ = false;
    std::thread reader_;
};

// The engine's worker process (its only child), or -1 when there is none.
inline pid_t workerOf(pid_t engine)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == engine) return std::stoi(name);
    }
    return -1;
}

// Waits until process `pid` has read at least `bytes` in all (its request is in hand and
// the work under way); false when it is gone or `limit` passed first.
inline bool waitUntilRead(pid_t pid, std::uint64_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        if (!io) return false;
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:" && value >= bytes) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

inline int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("connect failed");
    }
    // Long enough for the largest corpus import on a slow or instrumented build.
    const timeval timeout{600, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

inline void sendBytes(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t r = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return;
        sent += static_cast<std::size_t>(r);
    }
}

inline std::string readAll(int fd)
{
    std::string reply;
    char buf[65536];
    for (;;) {
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        reply.append(buf, static_cast<std::size_t>(r));
    }
    return reply;
}

// One request, the whole reply (the engine closes after every reply).
inline std::string exchange(int port, const std::string& request)
{
    const int fd = connectTo(port);
    sendBytes(fd, request);
    std::string reply = readAll(fd);
    close(fd);
    return reply;
}

inline std::string post(int port, const std::string& path, const std::string& body)
{
    return exchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
}

inline std::string get(int port, const std::string& path)
{
    return exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

inline std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
inline std::string bodyOf(const std::string& reply)
{
    const std::size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

} // namespace engine_test
