// Store statements through our layer against the sqlite3 command-line tool on the same file.
//
// A store with 10,000 batches, 100,000 mails and 100,000 cached server messages is built from
// db/schema.sql. Each operation runs through our layer while its statements are recorded (with their
// bound values written in), then the same statements are run by `sqlite3` with `.timer on`, all
// statements of one round on one input line so that one timer figure covers them. The best of three
// rounds counts on both sides. Prints "<name> ratio=<sqlite3's time / ours>" and the figures.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/vrapp.h"
#include "base/vr_const.h"
#include "store/dbaccess.h"
#include "store/listviews.h"
#include "store/mailcache.h"
#include "store/mailcore.h"
#include "store/newguid.h"

namespace fs = std::filesystem;
using namespace vr;

namespace {

constexpr int Rounds = 7;
constexpr int Batches = 10000;
constexpr int MailsPerBatch = 10;
constexpr int CachedOwnBatches = 9000; // of 10 messages each, plus the queue batches and plain messages
constexpr int QueueBatchMails = 1000;
const std::string Account = "me@example.org";

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Joins pieces (GCC 12 warns falsely on "literal" + std::string temporaries).
std::string Cat(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts)
        s += p;
    return s;
}

void Exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(msg);
    }
}

// Rows written straight through the C API in one transaction: the store a long-used program has.
struct TFill {
    std::int64_t inboxId = 0;
    std::string inboxGuid;
    std::vector<std::string> queueGuids; // remote GUIDs of the 1,000-mail server batches
};

TFill BuildStore(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot create " + file.string());
    Exec(db, ReadAll(fs::path(VOSTREL_SOURCE_DIR) / "db" / "schema.sql"));
    Exec(db, "begin");
    TFill fill;
    std::mt19937 rnd(7);
    const std::string body = "Some words of a body text, as users type them.";

    sqlite3_stmt* batch = nullptr;
    sqlite3_prepare_v2(
        db,
        "insert into mailbatch (batchguid, rbatchid, rbatchguid, batchtype, packtype, ziptype, "
        "sendfrom, sendto, subject, body, prelen, maccount, mactuser, mactpwd, servertype, mailcount, "
        "srcsize, attachsize, volsize, batchtime, createtime) values (?, ?, ?, ?, 1, 1, ?, ?, ?, ?, 9, "
        "?, ?, 'a1b2c3', 12, ?, ?, ?, 460800, ?, ?)",
        -1, &batch, nullptr);
    sqlite3_stmt* mail = nullptr;
    sqlite3_prepare_v2(
        db,
        "insert into mailmess (folderid, folderidpre, batchid, batchguid, batchtype, mailguid, mailseq, "
        "sendfrom, tolist, sendto, subject, body, prelen, attachsize, createtime) values (?, ?, ?, ?, "
        "?, ?, ?, 'from@example.org', 'to@example.org', 'to@example.org', ?, ?, 9, 460800, ?)",
        -1, &mail, nullptr);
    auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    for (int b = 1; b <= Batches; ++b) {
        const bool send = b % 2 == 0;
        const int type = send ? BatchTypeSend : BatchTypeReceive;
        const int queue = send ? FolderOutboxQueue : FolderInboxQueue;
        const int done = send ? FolderSent : FolderDownloaded;
        const std::string guid = NewGuid();
        const double when = 45000.0 + (rnd() % 100000) / 100.0;
        sqlite3_reset(batch);
        text(batch, 1, guid);
        sqlite3_bind_int64(batch, 2, send ? 0 : b);
        text(batch, 3, send ? "" : NewGuid());
        sqlite3_bind_int(batch, 4, type);
        text(batch, 5, "from@example.org");
        text(batch, 6, "to@example.org");
        text(batch, 7, send ? "" : Cat({"[01/10]files ", std::to_string(b)}));
        text(batch, 8, body);
        text(batch, 9, Account);
        text(batch, 10, Account);
        sqlite3_bind_int(batch, 11, MailsPerBatch);
        sqlite3_bind_int64(batch, 12, 5000000);
        sqlite3_bind_int64(batch, 13, 460800LL * MailsPerBatch);
        sqlite3_bind_double(batch, 14, when);
        sqlite3_bind_double(batch, 15, when);
        sqlite3_step(batch);
        const auto batchId = sqlite3_last_insert_rowid(db);
        for (int m = 1; m <= MailsPerBatch; ++m) {
            // Done, half done, queued, trashed, done.
            int folder = done, pre = 0;
            switch (b % 5) {
            case 1:
                folder = m <= MailsPerBatch / 2 ? done : queue;
                break;
            case 2:
                folder = queue;
                break;
            case 3:
                folder = FolderTrash;
                pre = done;
                break;
            default:
                break;
            }
            sqlite3_reset(mail);
            sqlite3_bind_int(mail, 1, folder);
            if (pre)
                sqlite3_bind_int(mail, 2, pre);
            else
                sqlite3_bind_null(mail, 2);
            sqlite3_bind_int64(mail, 3, batchId);
            text(mail, 4, guid);
            sqlite3_bind_int(mail, 5, type);
            text(mail, 6, NewGuid());
            sqlite3_bind_int(mail, 7, m);
            text(mail, 8, Cat({"[", std::to_string(m), "/10]files ", std::to_string(b)}));
            text(mail, 9, body);
            sqlite3_bind_double(mail, 10, when);
            sqlite3_step(mail);
        }
    }
    sqlite3_finalize(batch);
    sqlite3_finalize(mail);

    // Server folders of the account; every cached message is in the inbox, the worst case for its lists.
    const std::array<std::pair<const char*, int>, 5> folders = {{{"INBOX", FolderTypeInbox},
                                                                 {"[Gmail]/Trash", FolderTypeTrash},
                                                                 {"[Gmail]/Sent Mail", FolderTypeSent},
                                                                 {"[Gmail]/All Mail", FolderTypeAllMail},
                                                                 {"Work", FolderTypeNormal}}};
    for (size_t i = 0; i < folders.size(); ++i) {
        const std::string guid = NewGuid();
        Exec(db, "insert into foldercache (folderguid, foldertype, foldernameutf8, folderseq, userseq, "
                 "servertype, "
                 "mactid, maccount, foldernameimap, foldernameselect, uidvalidity, createtime) values ('" +
                     guid + "', " + std::to_string(folders[i].second) + ", '" + folders[i].first + "', " +
                     std::to_string(i + 1) + ", " + std::to_string(i + 1) + ", 12, 0, '" + Account + "', '" +
                     folders[i].first + "', '" + folders[i].first + "', " + std::to_string(3000000000LL + i) +
                     ", 46000)");
        if (i == 0) {
            fill.inboxId = sqlite3_last_insert_rowid(db);
            fill.inboxGuid = guid;
        }
    }
    sqlite3_stmt* cache = nullptr;
    sqlite3_prepare_v2(
        db,
        "insert into listcache (folderid, folderguid, uid, msgid, headers, messsize, messdate, sendfrom, "
        "sendto, subject, messtype, batchguid, batchid, packtype, ziptype, mailcount, mailseq, prelen, "
        "bssize, basize, masize, mailguid, createtime) values (?, ?, ?, ?, ?, 620000, ?, "
        "'sender@example.org', 'me@example.org', ?, ?, ?, ?, 1, 1, ?, ?, ?, 5000000, ?, 460800, ?, "
        "46000)",
        -1, &cache, nullptr);
    std::uint32_t uid = 0;
    auto addCached = [&](bool own, std::int64_t rbatchId, const std::string& rguid, int count, int seq) {
        ++uid;
        sqlite3_reset(cache);
        sqlite3_bind_int64(cache, 1, fill.inboxId);
        text(cache, 2, fill.inboxGuid);
        sqlite3_bind_int64(cache, 3, uid);
        text(cache, 4, Cat({"<", std::to_string(uid), "@mail.example.org>"}));
        text(cache, 5, "From: sender@example.org\r\nTo: me@example.org\r\nSubject: files\r\n");
        sqlite3_bind_double(cache, 6, 45000.0 + uid / 1000.0);
        text(cache, 7,
             own ? Cat({"[", std::to_string(seq), "/", std::to_string(count), "]files"}) : "plain mail");
        sqlite3_bind_int(cache, 8, own ? MessTypeOwn : MessTypePlain);
        if (own) {
            text(cache, 9, rguid);
            sqlite3_bind_int64(cache, 10, rbatchId);
            text(cache, 15, NewGuid());
        } else {
            sqlite3_bind_null(cache, 9);
            sqlite3_bind_null(cache, 10);
            sqlite3_bind_null(cache, 15);
        }
        sqlite3_bind_int(cache, 11, own ? count : 0);
        sqlite3_bind_int(cache, 12, own ? seq : 0);
        sqlite3_bind_int(cache, 13, own ? 9 : 0);
        sqlite3_bind_int64(cache, 14, 460800LL * count);
        sqlite3_step(cache);
    };
    for (int b = 1; b <= CachedOwnBatches; ++b) {
        const std::string rguid = NewGuid();
        for (int m = 1; m <= MailsPerBatch; ++m)
            addCached(true, 100000 + b, rguid, MailsPerBatch, m);
    }
    // One server batch of 1,000 mails per round of the queueing benchmark.
    for (int r = 0; r < Rounds; ++r) {
        fill.queueGuids.push_back(NewGuid());
        for (int m = 1; m <= QueueBatchMails; ++m)
            addCached(true, 200000 + r, fill.queueGuids.back(), QueueBatchMails, m);
    }
    while (uid < 100000)
        addCached(false, 0, "", 0, 0);
    sqlite3_finalize(cache);
    Exec(db, "commit");
    sqlite3_close(db);
    return fill;
}

// Statements as the store runs them, bound values written in, are added to `into`.
std::function<void(const std::string&)> Record(std::vector<std::string>& into) {
    return [&into](const std::string& sql) { into.push_back(sql); };
}

// One timing: wall clock and processor time (user + system) in seconds. The machine is shared, so the
// ratio is taken on processor time, which other programs' load disturbs far less; the wall clock is shown
// beside it.
struct TTime {
    double real = 1e9;
    double cpu = 1e9;
    void KeepBest(const TTime& t) {
        real = std::min(real, t.real);
        cpu = std::min(cpu, t.cpu);
    }
};

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TTime Seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuSeconds();
    f();
    const double c1 = CpuSeconds();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), c1 - c0};
}

// Runs each round's statements in sqlite3 (one input line per round) and returns the timer figure of
// every round in seconds.
std::vector<TTime> SqliteRounds(const fs::path& file, const std::vector<std::vector<std::string>>& rounds,
                                const fs::path& work) {
    const fs::path script = work / "rounds.sql";
    const fs::path out = work / "timer.txt";
    {
        std::ofstream s(script, std::ios::binary);
        s << ".output /dev/null\nPRAGMA synchronous=NORMAL;\n.timer on\n";
        for (const auto& round : rounds) {
            for (const auto& sql : round)
                s << sql << "; ";
            s << "\n";
        }
    }
    const std::string cmd =
        "sqlite3 '" + file.string() + "' < '" + script.string() + "' > '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("sqlite3 failed: " + cmd);
    std::vector<TTime> times;
    std::istringstream lines(ReadAll(out));
    std::string line;
    while (std::getline(lines, line)) {
        double real = 0, user = 0, sys = 0;
        if (std::sscanf(line.c_str(), "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) == 3)
            times.push_back({real, user + sys});
    }
    if (times.size() != rounds.size())
        throw std::runtime_error("unexpected sqlite3 timer output in " + out.string());
    return times;
}

struct TOp {
    std::string name;
    int perRound;                       // operations in one round
    std::function<void(int round)> run; // one round through our layer
};

void Report(const std::string& name, int perRound, const TTime& ours, const TTime& theirs) {
    const auto us = [perRound](double seconds) { return seconds / perRound * 1e6; };
    std::printf(
        "%s ratio=%.2f  cpu: ours=%.1f us/op sqlite3=%.1f us/op  wall: ours=%.1f us/op sqlite3=%.1f us/op"
        "  (%d per round, best of %d)\n",
        name.c_str(), theirs.cpu / ours.cpu, us(ours.cpu), us(theirs.cpu), us(ours.real), us(theirs.real),
        perRound, Rounds);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // An optional argument picks the measurements whose names contain it.
    const std::string only = argc > 1 ? argv[1] : "";
    try {
        char tmpl[] = "/tmp/vostrel-bench-store-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("no temporary folder");
        const fs::path work = tmpl;
        const fs::path file = work / "db" / "vostrel.db";
        fs::create_directories(file.parent_path());
        std::printf("building a store with %d batches, %d mails, 100000 cached messages ...\n", Batches,
                    Batches * MailsPerBatch);
        std::fflush(stdout);
        const TFill fill = BuildStore(file);

        TVRAPP app;
        app.SetProgramPath((work / "vostrel").string());
        app.SetConnection(std::make_unique<TDbConnection>(file.string()));
        TDbConnection& db = *app.Connection();

        std::mt19937 rnd(11);
        const int lookups = 40000;
        std::vector<std::uint32_t> uids(lookups);
        std::vector<std::int64_t> batchIds(lookups);
        for (int i = 0; i < lookups; ++i) {
            uids[static_cast<size_t>(i)] = 1 + rnd() % 100000;
            batchIds[static_cast<size_t>(i)] = 1 + rnd() % Batches;
        }
        TMailFolderCacheData inbox;
        inbox.Load(db, fill.inboxId);

        auto list = [&](const std::string& sql) {
            return [&db, sql](int) {
                if (!db.Select(sql))
                    throw std::runtime_error(db.LastError());
            };
        };
        std::vector<TOp> reads = {
            {"list_outbox_1103", 1, list(OutboxListSql(FolderOutboxQueue))},
            {"list_inbox_1113", 1, list(InboxListSql(FolderInboxQueue))},
            {"list_trash_1123", 1, list(TrashListSql())},
            {"list_server_batches_1105", 1, list(ServerBatchListSql(fill.inboxId))},
            {"cache_uid_lookup", lookups,
             [&](int) {
                 for (auto uid : uids)
                     if (LookupCachedUid(db, inbox, uid) != TCacheLookup::Found)
                         throw std::runtime_error("uid not cached");
             }},
            {"batch_completeness", lookups,
             [&](int) {
                 for (auto id : batchIds)
                     BatchAllSent(db, id);
             }},
        };
        for (const auto& op : reads) {
            if (op.name.find(only) == std::string::npos)
                continue;
            // One recorded round (which also warms the caches), then the timed rounds.
            std::vector<std::string> statements;
            db.SetStatementTrace(Record(statements));
            op.run(0);
            db.SetStatementTrace(nullptr);
            // Rounds alternate between the two sides, so that a busy moment of the machine hits both; each
            // sqlite3 process runs the round twice, the first time to fill its own cache.
            TTime ours, theirs;
            for (int r = 0; r < Rounds; ++r) {
                ours.KeepBest(Seconds([&] { op.run(r); }));
                for (const TTime& t : SqliteRounds(file, {statements, statements}, work))
                    theirs.KeepBest(t);
            }
            Report(op.name, op.perRound, ours, theirs);
        }

        if (std::string("queue_server_batch_1000").find(only) == std::string::npos) {
            fs::remove_all(work);
            return 0;
        }
        // Queueing changes the store. The statements are recorded on one copy taken before our timed run,
        // and sqlite3 replays them on another, so neither side pays for the recording.
        db.ExecuteDirect("PRAGMA wal_checkpoint(TRUNCATE)");
        const fs::path recordFile = work / "db" / "record.db";
        const fs::path replayFile = work / "db" / "replay.db";
        fs::copy_file(file, recordFile);
        fs::copy_file(file, replayFile);
        auto queue = [&](const TVRAPP& on, int r) {
            const int count = QueueServerBatch(on, fill.inboxId, fill.queueGuids[static_cast<size_t>(r)],
                                               200000 + r, Account, "app password");
            if (count != QueueBatchMails)
                throw std::runtime_error(Cat({"queued ", std::to_string(count), " mails"}));
        };
        std::vector<std::vector<std::string>> queued(Rounds);
        {
            TVRAPP recorder;
            recorder.SetProgramPath((work / "vostrel").string());
            recorder.SetConnection(std::make_unique<TDbConnection>(recordFile.string()));
            for (int r = 0; r < Rounds; ++r) {
                recorder.Connection()->SetStatementTrace(Record(queued[static_cast<size_t>(r)]));
                queue(recorder, r);
                recorder.Connection()->SetStatementTrace(nullptr);
            }
        }
        TTime ours, theirs;
        for (int r = 0; r < Rounds; ++r) {
            ours.KeepBest(Seconds([&] { queue(app, r); }));
            theirs.KeepBest(SqliteRounds(replayFile, {queued[static_cast<size_t>(r)]}, work).front());
        }
        Report("queue_server_batch_1000", 1, ours, theirs);

        app.CloseDatabase();
        fs::remove_all(work);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_store: %s\n", e.what());
        return 1;
    }
}
