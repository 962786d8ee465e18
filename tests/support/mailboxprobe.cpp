#include "mailboxprobe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/tdatetime.h"
#include "base/vr_const.h"
#include "mail/headertext.h"
#include "mail/mailinfo.h"
#include "store/newguid.h"

namespace vr::test {

const TMailServersEnv& ServerSettings() {
    static const TMailServersEnv settings = ReadMailServersEnv(VOSTREL_MAILSERVERS_ENV);
    return settings;
}

std::string ServerSetting(const std::string& key) {
    auto it = ServerSettings().find(key);
    return it == ServerSettings().end() ? std::string() : it->second;
}

TMailEndpoints ServerEndpoints() {
    return MailServersEndpoints(ServerSettings());
}

void UseServerSettings() {
    for (const auto& [key, value] : ServerSettings())
        setenv(key.c_str(), value.c_str(), 1);
}

std::string Token() {
    std::random_device rd;
    return std::to_string(rd()) + std::to_string(rd());
}

bool ConnectTestUser(TImapClient& imap, const TMailServersEnv& env, int user, std::string* error) {
    const auto get = [&](const std::string& key) {
        const auto it = env.find(key);
        return it == env.end() ? std::string() : it->second;
    };
    const auto n = std::to_string(user);
    std::string e;
    const bool ok = ConnectImap(imap, MailServersEndpoints(env), get("VOSTREL_TEST_USER" + n),
                                get("VOSTREL_TEST_PASSWORD" + n), nullptr, nullptr, nullptr, nullptr, e);
    if (error)
        *error = e;
    return ok;
}

std::vector<std::int64_t> WaitForSubject(TImapClient& imap, const std::string& token, std::size_t count) {
    std::vector<std::int64_t> uids;
    const std::int64_t until = TickCountMs() + 30000;
    do {
        TLines found;
        uids.clear();
        if (imap.Search("HEADER Subject \"" + token + "\"", found))
            for (const auto& uid : found)
                uids.push_back(std::atoll(uid.c_str()));
        if (uids.size() >= count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (TickCountMs() < until);
    return uids;
}

std::int32_t RunBatchId() {
    static const std::int32_t id = static_cast<std::int32_t>(std::random_device{}() % 1000000) + 1;
    return id;
}

std::string ListedMailText(const TListedMail& mail) {
    TMailInfo mi;
    mi.BatchId = RunBatchId();
    mi.PackType = PackSevenZipVolumes;
    mi.ZipType = ZipSevenZip;
    mi.MailCount = mail.count;
    mi.MailSeq = mail.seq;
    mi.PreLen = 5;
    mi.MailAttachSize = 100;
    mi.BatchSrcSize = 500;
    mi.BatchAttachSize = 100 * mail.count;
    std::string subject = "[";
    subject += std::to_string(mail.seq);
    subject += '/';
    subject += std::to_string(mail.count);
    subject += ']';
    subject += mail.subject;
    return "From: " + ServerSetting("VOSTREL_TEST_USER2") + "\r\nTo: " + ServerSetting("VOSTREL_TEST_USER1") +
           "\r\nSubject: " + EncodeHeaderText(subject) +
           "\r\nDate: Tue, 15 Dec 2026 05:00:00 +0000\r\nVOSTRELID1: " + mail.batchGuid +
           "\r\nVOSTRELID2: " + NewGuid() +
           "\r\nDIVADOVOVUZ: " + (mail.info.empty() ? BuildInfoText(mi) : mail.info) + "\r\n\r\nbody\r\n";
}

TMailbox::TMailbox(int user) {
    std::string error;
    EXPECT_TRUE(ConnectTestUser(imap, ServerSettings(), user, &error)) << error;
}

void TMailbox::Append(const std::string& folder, const std::vector<std::string>& mails,
                      const std::string& flags) {
    const std::string command = " APPEND " + QuoteImapString(folder) + (flags.empty() ? "" : " ") + flags;
    std::string out;
    for (std::size_t i = 0; i < mails.size(); ++i) {
        out += 'A';
        out += std::to_string(i);
        out += command;
        out += " {" + std::to_string(mails[i].size()) + "+}\r\n";
        out += mails[i];
        out += "\r\n";
    }
    ASSERT_TRUE(imap.Sock.WriteText(out));
    for (std::size_t done = 0; done < mails.size();) {
        const std::string line = imap.Sock.ReadLine(30000);
        ASSERT_EQ(imap.Sock.LastError(), 0);
        if (line.rfind("A", 0) == 0) {
            EXPECT_NE(line.find(" OK"), std::string::npos) << line;
            ++done;
        }
    }
}

TLines TMailbox::Find(const std::string& folder, const std::string& text) {
    TLines uids;
    EXPECT_TRUE(imap.SelectFolder(folder)) << imap.ResultString;
    // A failed search finds nothing, which must not pass for "gone".
    EXPECT_TRUE(imap.Search("HEADER Subject \"" + text + "\"", uids)) << imap.ResultString;
    return uids;
}

} // namespace vr::test
