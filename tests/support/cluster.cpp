/*
 * Supports the cluster tests. ClusterPair mirrors its test database on a peer, creates a marks
 * table on each side, and fills my_config so library code reaches the local copy. Its readers then
 * query either side. Child forks a process whose standard output and error go to unlinked
 * temporary files, which wait() reads back after reaping it.
 */
#include "support/cluster.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace bvtest {

namespace {

// The AUTO_INCREMENT id is what the readers order by, so marks come back in insert order.
const char *kMarksTable = "CREATE TABLE `%smarks` (`id` INT UNSIGNED NOT NULL AUTO_INCREMENT, `v` BLOB NOT NULL, "
                          "PRIMARY KEY (`id`)) ENGINE=InnoDB";

std::string marks_table(const std::string &prefix) {
    char buf[256];
    std::snprintf(buf, sizeof buf, kMarksTable, prefix.c_str());
    return buf;
}

// Takes the first column; NULL comes back as the text "(null)".
std::vector<std::string> column(const Rows &rows) {
    std::vector<std::string> v;
    for (const Row &r : rows) v.push_back(r.at(0).value_or("(null)"));
    return v;
}

// The name is unlinked at once, so the file disappears when its descriptor closes.
int temp_fd() {
    char name[] = "/tmp/bvcluster-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::unlink(name);
    return fd;
}

// Seeks to the start first, because the child's writes moved the offset that parent and child
// share after fork.
std::string slurp(int fd) {
    std::string s;
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace

// The marks table is created on each side by its own statement, so both start empty. my_config is
// filled last.
ClusterPair::ClusterPair(const Server &peer, const std::string &prefix) : peer_(peer), db_(prefix) {
    db_.mirror_on(peer_);
    db_.sql(marks_table(prefix));
    db_.sql_on(peer_, marks_table(prefix));
    db_.fill_config(my_config);
}

std::string ClusterPair::mark(const std::string &v) const {
    return "INSERT INTO `" + db_.table("marks") + "` (`v`) VALUES ('" + sql_escape(v) + "')";
}

std::vector<std::string> ClusterPair::peer_marks() const {
    return column(db_.rows_on(peer_, "SELECT `v` FROM `" + db_.table("marks") + "` ORDER BY `id`"));
}

std::vector<std::string> ClusterPair::local_marks() const {
    return column(db_.rows("SELECT `v` FROM `" + db_.table("marks") + "` ORDER BY `id`"));
}

// "-" means no row. Duplicates show as "(N rows)", for example "(2 rows)", rather than one
// arbitrary value.
std::string ClusterPair::local_changes() const {
    Rows r = db_.rows("SELECT `value` FROM `" + db_.table("settings") + "` WHERE `name`='local_changes'");
    if (r.empty()) return "-";
    if (r.size() > 1) return "(" + std::to_string(r.size()) + " rows)";
    return r[0].at(0).value_or("(null)");
}

std::vector<std::string> ClusterPair::peer_settings() const {
    std::vector<std::string> v;
    for (const Row &r : db_.rows_on(peer_, "SELECT `name`, `value` FROM `" + db_.table("settings") + "` ORDER BY `id`"))
        v.push_back(r.at(0).value_or("(null)") + "=" + r.at(1).value_or("(null)"));
    return v;
}

// For example, it's becomes it\'s, and a line end becomes the two characters \n.
std::string sql_escape(const std::string &v) {
    std::string out;
    for (char c : v) {
        switch (c) {
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\x1a': out += "\\Z"; break;
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        default: out += c;
        }
    }
    return out;
}

std::vector<std::string> leaked(const std::string &text, const std::vector<std::string> &secrets) {
    std::vector<std::string> found;
    for (const std::string &s : secrets)
        if (!s.empty() && text.find(s) != std::string::npos) found.push_back(s);
    return found;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

Child::Child(const std::function<void()> &fn) {
    // Flushing before fork keeps buffered parent output from being written a second time by the
    // child.
    std::fflush(nullptr);
    ofd_ = temp_fd();
    efd_ = temp_fd();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(ofd_, 1);
        ::dup2(efd_, 2);
        fn();
        std::fflush(nullptr);
        // _Exit skips the destructors and exit handlers the child inherited from the parent.
        std::_Exit(0);
    }
}

Child::~Child() {
    if (!waited_) wait();
}

Result Child::wait() {
    Result r;
    // A second call returns a default Result.
    if (waited_) return r;
    waited_ = true;
    int st = 0;
    // The wait is retried when a signal interrupts it.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.out = slurp(ofd_);
    r.err = slurp(efd_);
    ::close(ofd_);
    ::close(efd_);
    return r;
}

}  // namespace bvtest
