// A throwaway OpenSSH server for tests: its own host key, its own client key
// in authorized_keys and a private configuration, listening on a free
// loopback port; plus a small libssh2 client session to reach it.
#pragma once

#include <libssh2.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "support/process.h"

namespace bvtest {

class Sshd {
public:
    // Starts /usr/sbin/sshd -D -e; ok() tells whether it answers.
    Sshd();
    ~Sshd();
    Sshd(const Sshd &) = delete;
    Sshd &operator=(const Sshd &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &host() const { return host_; }
    int port() const { return port_; }
    // The account to log in as (the user running the test).
    const std::string &user() const { return user_; }
    std::string client_key() const { return dir_.file("client_key"); }
    std::string client_pubkey() const { return dir_.file("client_key.pub"); }
    std::string host_pubkey() const { return dir_.file("host_key.pub"); }
    // A scratch directory that lives as long as the server.
    const TempDir &dir() const { return dir_; }
    // What sshd wrote to standard error so far.
    std::string log() const;

private:
    bool start_once();
    void stop();

    TempDir dir_;
    std::string host_ = "127.0.0.1";
    std::string user_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A libssh2 session logged in to an Sshd with its client key (blocking
// mode). ok() tells whether every step worked; error() says which did not.
class SshSession {
public:
    explicit SshSession(const Sshd &server);
    ~SshSession();
    SshSession(const SshSession &) = delete;
    SshSession &operator=(const SshSession &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    LIBSSH2_SESSION *session() const { return session_; }
    // Opens a session channel that runs command; null on failure.
    LIBSSH2_CHANNEL *exec(const std::string &command);
    // Sends EOF, waits for the remote side to finish and closes the channel;
    // the command's exit status, or -1.
    int finish(LIBSSH2_CHANNEL *channel);

private:
    std::string fail(const std::string &what);

    int sock_ = -1;
    LIBSSH2_SESSION *session_ = nullptr;
    std::string error_;
};

}  // namespace bvtest
