// Loopback servers for the HTTP tests: the scripted Python server, a TLS
// test CA with leaf certificates, tinyproxy and microsocks, each started on
// a free 127.0.0.1 port and stopped by the test that started it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RequestLog.h"
#include "TestUtil.h"

namespace httptest {

inline std::string supportDir() { return std::string(QV_TESTDATA_DIR) + "/../tests/support"; }

using testutil::TempDir;

// Runs `check` in a child process inside a private network namespace, where a
// name lookup fails without any packet leaving the machine. Returns the
// child's result (0 = passed), or -1 when no namespace could be made.
inline int runOffline(const std::function<int()>& check) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(255);
        _exit(check());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
    int code = WEXITSTATUS(status);
    return code == 255 ? -1 : code;
}

using testutil::readFile;
using testutil::writeFile;

// A loopback port nothing listens on (bound, read and released).
inline int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) abort();
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool portOpen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// A child process, killed and reaped when the object goes.
class Process {
public:
    Process() = default;
    // Starts argv; with readPort the first line of its standard output is
    // taken as the port it listens on.
    Process(const std::vector<std::string>& argv, bool readPort) { start(argv, readPort); }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void start(const std::vector<std::string>& argv, bool readPort) {
        int fds[2];
        if (pipe(fds) != 0) abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0) dup2(quiet, 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        if (readPort) {
            FILE* f = fdopen(fds[0], "r");
            char line[64] = {0};
            if (fgets(line, sizeof line, f)) port_ = atoi(line);
            fclose(f);
        } else {
            close(fds[0]);
        }
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The scripted server over a root directory, plain or with a certificate;
// its requests are logged to log.
class Server : public testutil::RequestLog {
public:
    Server(const std::string& root, const std::string& log, const std::string& cert = "",
           const std::string& key = "")
        : RequestLog(log) {
        std::vector<std::string> argv = {"/usr/bin/python3", supportDir() + "/http_test_server.py",
                                         "--root", root, "--log", logPath()};
        if (!cert.empty()) {
            argv.push_back("--cert");
            argv.push_back(cert);
            argv.push_back("--key");
            argv.push_back(key);
        }
        proc_.start(argv, true);
    }
    int port() const { return proc_.port(); }
    std::string url(const std::string& scheme, const std::string& path,
                    const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port()) + path;
    }

private:
    Process proc_;
};

// A test CA and leaf certificates made with openssl req: "valid" (localhost
// and 127.0.0.1), "expired" and "wronghost" (another name only).
class Certificates {
public:
    explicit Certificates(const TempDir& dir) : dir_(dir) {
        std::string d = dir.file("");
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "ca.key -out " + d +
            "ca.pem -days 2 -subj '/CN=Quorvane Test CA'");
        leaf("valid", "localhost", "DNS:localhost,IP:127.0.0.1", "2");
        leaf("expired", "localhost", "DNS:localhost,IP:127.0.0.1", "-1");
        leaf("wronghost", "elsewhere.invalid", "DNS:elsewhere.invalid", "2");
    }
    std::string ca() const { return dir_.file("ca.pem"); }
    std::string cert(const std::string& name) const { return dir_.file(name + ".pem"); }
    std::string key(const std::string& name) const { return dir_.file(name + ".key"); }

private:
    static void run(const std::string& cmd) {
        std::string quiet = cmd + " >/dev/null 2>&1";
        if (system(quiet.c_str()) != 0) {
            fprintf(stderr, "failed: %s\n", cmd.c_str());
            abort();
        }
    }
    void leaf(const std::string& name, const std::string& cn, const std::string& san,
              const std::string& days) {
        std::string d = dir_.file("");
        writeFile(d + name + ".ext", "subjectAltName=" + san + "\n");
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + name + ".key -out " + d + name +
            ".csr -subj '/CN=" + cn + "'");
        run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
            "ca.key -set_serial " + std::to_string(serial_++) + " -days " + days + " -extfile " + d +
            name + ".ext -out " + d + name + ".pem");
    }
    const TempDir& dir_;
    int serial_ = 10;
};

inline void waitForPort(int port) {
    for (int i = 0; i < 200 && !portOpen(port); ++i) usleep(20000);
}

// tinyproxy on a free port with Basic authentication (user, password).
class TinyProxy {
public:
    TinyProxy(const TempDir& dir, const std::string& user, const std::string& password)
        : port_(freePort()) {
        std::string conf = dir.file("tinyproxy.conf");
        std::string text = "Port " + std::to_string(port_) +
                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                           "LogLevel Info\nLogFile \"" + dir.file("tinyproxy.log") + "\"\n"
                           "PidFile \"" + dir.file("tinyproxy.pid") + "\"\n";
        if (getuid() == 0) text += "User nobody\nGroup nogroup\n";
        if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
        writeFile(conf, text);
        chmod(dir.file("").c_str(), 0777);
        log_ = dir.file("tinyproxy.log");
        proc_.start({"/usr/bin/tinyproxy", "-d", "-c", conf}, false);
        waitForPort(port_);
    }
    int port() const { return port_; }
    std::string log() const { return readFile(log_); }

private:
    int port_;
    std::string log_;
    Process proc_;
};

// microsocks on a free port; with a user, only user/password logins.
class MicroSocks {
public:
    MicroSocks(const std::string& user, const std::string& password) : port_(freePort()) {
        std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                         std::to_string(port_)};
        if (!user.empty()) {
            argv.insert(argv.end(), {"-u", user, "-P", password});
        }
        proc_.start(argv, false);
        waitForPort(port_);
    }
    int port() const { return port_; }

private:
    int port_;
    Process proc_;
};

}  // namespace httptest
