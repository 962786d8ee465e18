#pragma once
// A scripted IMAP server that keeps folders and mails: enough of IMAP4rev1 (with MOVE and UIDPLUS when
// told) for the server mailbox and the fetch queue to run against it, so that habits of servers other
// than the local Dovecot (every folder with UIDVALIDITY 1, no UIDPLUS, ...) can be tried end to end.
// It speaks implicit TLS with the test certificate (TestCaFile) and takes any login.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakeserver.h"

namespace vr::test {

struct TFakeMail {
    std::uint32_t uid = 0;
    std::string text; // the whole mail, lines ending in CR LF
    std::set<std::string> flags;
};

struct TFakeFolder {
    std::string name;
    std::string specialUse; // "\\Trash" or ""
    std::uint32_t uidValidity = 1;
    std::uint32_t uidNext = 1;
    std::vector<TFakeMail> mails;
};

class TFakeImapServer {
public:
    // `caps` is added to "IMAP4rev1" ("MOVE UIDPLUS", or "" for a server with neither).
    TFakeImapServer(std::vector<TFakeFolder> folders, std::string caps, int connections = 64);
    int Port() const { return server_.Port(); }
    std::string PortText() const { return server_.PortText(); }
    // Appends a mail with the next UID of the folder; its UID.
    std::uint32_t Append(const std::string& folder, const std::string& text,
                         const std::set<std::string>& flags = {});
    // A copy of the folder as it is now (empty name when there is none).
    TFakeFolder Folder(const std::string& name);
    // The subjects of the folder's mails in UID order, decoded.
    std::vector<std::string> Subjects(const std::string& name);
    // Every command line received so far, without tags.
    std::vector<std::string> Commands();
    // As 163 Mail does: SELECT and EXAMINE are refused ("NO SELECT Unsafe Login") on a connection that
    // has not sent ID; "ID" then belongs in `caps`.
    void RefuseSelectUntilId();

private:
    void Serve(TFakeConnection& c);
    // What one connection has done so far.
    struct TSession {
        std::string selected;
        bool idSent = false;
    };
    std::string Answer(const std::string& command, TSession& session);
    TFakeFolder* Find(const std::string& name);

    std::mutex m_;
    std::vector<TFakeFolder> folders_;
    std::string caps_;
    bool refuseSelectUntilId_ = false;
    std::vector<std::string> commands_;
    TFakeServer server_; // last: its thread uses the members above
};

} // namespace vr::test
