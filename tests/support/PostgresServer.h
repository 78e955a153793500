#pragma once

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace mirelo::test {

// A PostgreSQL server of its own, started in a fresh temporary directory and listening only on
// a Unix socket there; stopped and removed with this object. The server's programs come from
// the system's installation; as root they run as the `postgres` account (else `nobody`),
// since the server refuses to run as root.
class PostgresServer {
public:
    PostgresServer() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "mirelo-pg-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            m_error = "no temporary directory";
            return;
        }
        m_dir = pattern;
        const auto bin = BinDirectory();
        if (bin.empty()) {
            m_error = "no PostgreSQL server installed (/usr/lib/postgresql/*/bin/initdb)";
            return;
        }
        if (::geteuid() == 0) {
            const passwd* account = ::getpwnam("postgres");
            if (!account) account = ::getpwnam("nobody");
            if (!account || ::chown(m_dir.c_str(), account->pw_uid, account->pw_gid) != 0) {
                m_error = "no account to run the server as";
                return;
            }
            m_runAs = std::string("runuser -u ") + account->pw_name + " -- ";
        }
        const std::string data = (m_dir / "data").string();
        const std::string log = (m_dir / "server.log").string();
        m_pgCtl = m_runAs + (bin / "pg_ctl").string() + " -D " + data;
        if (!Run(m_runAs + (bin / "initdb").string() + " -D " + data +
                 " -U mirelo -A trust -E UTF8 --locale=C --no-sync") ||
            !Run(m_pgCtl + " -l " + log + " -w -t 60 -o \"-k " + m_dir.string() +
                 " -c listen_addresses='' -c fsync=off\" start")) {
            m_error = "the server did not start; see " + log;
            return;
        }
        m_started = true;
    }
    ~PostgresServer() {
        if (m_started) Run(m_pgCtl + " -m immediate -w stop");
        std::error_code ignored;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Empty when the server runs, else why it does not.
    const std::string& Error() const { return m_error; }
    const std::filesystem::path& Directory() const { return m_dir; }

    // The URL of `database` as the superuser `mirelo`, or as `user`.
    std::string Url(const std::string& database, const std::string& user = "mirelo") const {
        return "postgresql://" + user + "@/" + database + "?host=" + m_dir.string();
    }

    // Runs `sql` in `database` as the superuser; the server's message when it failed.
    std::string Exec(const std::string& database, const std::string& sql) const {
        PGconn* connection = PQconnectdb(Url(database).c_str());
        std::string error;
        if (PQstatus(connection) != CONNECTION_OK) {
            error = PQerrorMessage(connection);
        } else {
            PGresult* result = PQexec(connection, sql.c_str());
            const auto status = PQresultStatus(result);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
                error = PQresultErrorMessage(result);
            }
            PQclear(result);
        }
        PQfinish(connection);
        return error;
    }

    // A new, empty database; its name, empty when it could not be made.
    std::string CreateDatabase() {
        const std::string name = "record" + std::to_string(++m_databases);
        return Exec("postgres", "CREATE DATABASE " + name).empty() ? name : "";
    }

private:
    static std::filesystem::path BinDirectory() {
        std::filesystem::path newest;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
            const auto bin = entry.path() / "bin";
            if (std::filesystem::exists(bin / "initdb") && bin > newest) newest = bin;
        }
        return newest;
    }
    static bool Run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::filesystem::path m_dir;
    std::string m_runAs;
    std::string m_pgCtl;
    std::string m_error;
    bool m_started = false;
    int m_databases = 0;
};

}  // namespace mirelo::test
