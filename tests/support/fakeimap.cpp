/*
 * Plays an IMAP server whose folders and mails live in memory. For each connection a loop reads a
 * command line, records it without its tag, builds the answer and sends it with the tagged
 * completion. The answers work directly on the shared folders, so changes outlast the connection
 * that made them, while the selected folder and the ID state belong to one connection. One mutex
 * guards the folders and the command log against the test's own thread.
 */
#include "fakeimap.h"

#include <algorithm>
#include <cctype>

#include "mail/headertext.h"

namespace vr::test {

namespace {

std::string Upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The next word of a command: a quoted string (escapes undone), a parenthesised group, or an atom.
std::string Word(const std::string& s, std::size_t& pos) {
    // At the end of the command nothing is left to read, so a missing argument comes back as an
    // empty string.
    while (pos < s.size() && s[pos] == ' ')
        ++pos;
    std::string out;
    if (pos < s.size() && s[pos] == '"') {
        for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
            // A backslash is dropped and the character after it taken as it is, so an escaped
            // quote does not end the string.
            if (s[pos] == '\\' && pos + 1 < s.size())
                ++pos;
            out += s[pos];
        }
        // Steps over the closing quote. If there was none, pos ends up past the text, which the
        // size checks of the next call allow for.
        ++pos;
        return out;
    }
    if (pos < s.size() && s[pos] == '(') {
        // Counting the depth keeps nested groups whole. The outer parentheses stay in the result,
        // which is why callers compare with "(RFC822)" and not with the bare name.
        int depth = 0;
        for (; pos < s.size(); ++pos) {
            out += s[pos];
            depth += s[pos] == '(' ? 1 : s[pos] == ')' ? -1 : 0;
            if (depth == 0) {
                ++pos;
                break;
            }
        }
        return out;
    }
    // Only a blank ends an atom, so BODY.PEEK[HEADER] and 1:* are one word each.
    while (pos < s.size() && s[pos] != ' ')
        out += s[pos++];
    return out;
}

// The reverse of what Word does with a quoted string.
std::string Quote(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Tells whether a UID is in an IMAP set. For "2:4,9", UID 3 matches the first item, 9 the second
// and 5 neither. Items must be numbers, ranges or an asterisk, since stoull throws on other text.
bool InSet(const std::string& set, std::uint32_t uid) {
    std::size_t start = 0;
    while (start <= set.size()) {
        // The minimum turns "no comma left" into the end of the text, so the last item is handled
        // too; start then passes the size and the loop ends.
        const std::size_t comma = std::min(set.find(',', start), set.size());
        const std::string item = set.substr(start, comma - start);
        const std::size_t colon = item.find(':');
        // The asterisk becomes the largest 32-bit number, so 5:* takes in every UID from 5 up.
        const auto value = [](const std::string& t) { return t == "*" ? 0xFFFFFFFFull : std::stoull(t); };
        std::uint64_t a = value(item.substr(0, colon));
        std::uint64_t b = colon == std::string::npos ? a : value(item.substr(colon + 1));
        // IMAP lets a range be written backwards; 4:2 means the same as 2:4.
        if (a > b)
            std::swap(a, b);
        if (uid >= a && uid <= b)
            return true;
        start = comma + 1;
    }
    return false;
}

std::string HeaderOf(const std::string& text) {
    const std::size_t end = text.find("\r\n\r\n");
    // The added 4 keeps the blank line that closes the header. A mail without one counts as all
    // header.
    return end == std::string::npos ? text : text.substr(0, end + 4);
}

// The byte count goes first, so the client knows where the text ends even when it contains line
// breaks or parentheses.
std::string Literal(const std::string& text) {
    std::string out = "{";
    out += std::to_string(text.size());
    out += "}\r\n";
    out += text;
    return out;
}

} // namespace

TFakeImapServer::TFakeImapServer(std::vector<TFakeFolder> folders, std::string caps, int connections)
    : folders_(std::move(folders)), caps_(std::move(caps)),
      server_([this](TFakeConnection& c) { Serve(c); }, connections) {}

// Callers hold the mutex. The pointer stays valid because no folder is added or removed after
// construction. INBOX matches in any case, other names only exactly.
TFakeFolder* TFakeImapServer::Find(const std::string& name) {
    for (auto& f : folders_)
        if (f.name == name || (Upper(name) == "INBOX" && Upper(f.name) == "INBOX"))
            return &f;
    return nullptr;
}

std::uint32_t TFakeImapServer::Append(const std::string& folder, const std::string& text,
                                      const std::set<std::string>& flags) {
    std::lock_guard lock(m_);
    TFakeFolder* f = Find(folder);
    // 0 can stand for "no such folder" because IMAP UIDs start at 1.
    if (!f)
        return 0;
    f->mails.push_back({f->uidNext++, text, flags});
    return f->mails.back().uid;
}

TFakeFolder TFakeImapServer::Folder(const std::string& name) {
    std::lock_guard lock(m_);
    TFakeFolder* f = Find(name);
    return f ? *f : TFakeFolder{};
}

std::vector<std::string> TFakeImapServer::Subjects(const std::string& name) {
    std::vector<std::string> out;
    // Works on a copy, so the lock is already released while the subjects are decoded.
    for (const auto& mail : Folder(name).mails) {
        const std::size_t at = mail.text.find("Subject: ");
        // 9 is the length of "Subject: ". In "Subject: Hi" at offset 0 the line ends at 11, so 11
        // - 0 - 9 leaves two characters. A mail without a subject adds an empty entry, which keeps
        // the positions in step with the mails.
        out.push_back(at == std::string::npos
                          ? ""
                          : DecodeHeaderText(mail.text.substr(at + 9, mail.text.find("\r\n", at) - at - 9)));
    }
    return out;
}

std::vector<std::string> TFakeImapServer::Commands() {
    std::lock_guard lock(m_);
    return commands_;
}

void TFakeImapServer::RefuseSelectUntilId() {
    std::lock_guard lock(m_);
    refuseSelectUntilId_ = true;
}

void TFakeImapServer::Serve(TFakeConnection& c) {
    if (!c.StartTls())
        return;
    c.Send("* OK fake IMAP ready\r\n");
    TSession session;
    // ReadLine gives an empty string when the client has gone or stayed silent too long, and that
    // ends the session.
    for (std::string line = c.ReadLine(); !line.empty(); line = c.ReadLine()) {
        const std::size_t blank = line.find(' ');
        const std::string tag = line.substr(0, blank);
        const std::string command = blank == std::string::npos ? "" : line.substr(blank + 1);
        std::string answer;
        {
            // The lock covers recording and answering but not sending, so a slow client cannot
            // hold up the test.
            std::lock_guard lock(m_);
            commands_.push_back(command);
            answer = Answer(command, session);
        }
        // A refusal becomes the tagged line itself; otherwise the untagged lines come first and
        // the tagged OK follows. Untagged lines start with an asterisk, so the two prefixes cannot
        // be mistaken for them.
        c.Send(answer.rfind("BAD", 0) == 0 || answer.rfind("NO", 0) == 0 ? tag + " " + answer + "\r\n"
                                                                         : answer + tag + " OK done\r\n");
        if (Upper(command) == "LOGOUT")
            return;
    }
}

// The untagged lines of the answer, or "NO ..."/"BAD ..." for a refusal.
std::string TFakeImapServer::Answer(const std::string& command, TSession& session) {
    std::string& selected = session.selected;
    std::size_t pos = 0;
    std::string verb = Upper(Word(command, pos));
    // The UID prefix moves the real verb one word on.
    const bool uid = verb == "UID";
    if (uid)
        verb = Upper(Word(command, pos));
    TFakeFolder* current = selected.empty() ? nullptr : Find(selected);
    // The position in the folder counted from 1, worked out anew at each call because it shifts
    // when mails are removed. It needs a selected folder.
    const auto sequence = [&](std::uint32_t u) {
        for (std::size_t i = 0; i < current->mails.size(); ++i)
            if (current->mails[i].uid == u)
                return std::to_string(i + 1);
        return std::string("0");
    };
    if (verb == "CAPABILITY")
        return "* CAPABILITY IMAP4rev1 " + caps_ + "\r\n";
    if (verb == "LOGIN" || verb == "NOOP" || verb == "LOGOUT" || verb == "CHECK")
        return "";
    if (verb == "ID") {
        session.idSent = true;
        return "* ID (\"name\" \"fake\")\r\n";
    }
    // Comes before the folder lookup, so even an unknown name gets this refusal until ID has been
    // sent.
    if ((verb == "SELECT" || verb == "EXAMINE") && refuseSelectUntilId_ && !session.idSent)
        return "NO SELECT Unsafe Login. Please contact kefu@188.com for help";
    // The reference and pattern are ignored: the answer lists every folder.
    if (verb == "LIST" || verb == "XLIST") {
        std::string out;
        for (const auto& f : folders_)
            out += "* LIST (\\HasNoChildren" + (f.specialUse.empty() ? "" : " " + f.specialUse) + ") \"/\" " +
                   Quote(f.name) + "\r\n";
        return out;
    }
    if (verb == "STATUS" || verb == "SELECT" || verb == "EXAMINE") {
        TFakeFolder* f = Find(Word(command, pos));
        if (!f)
            return "NO no such folder";
        if (verb == "STATUS")
            return "* STATUS " + Quote(f->name) + " (UIDVALIDITY " + std::to_string(f->uidValidity) + ")\r\n";
        // Stores the folder's own spelling, whichever way the client wrote INBOX. STATUS has
        // returned before this and leaves the selection alone.
        selected = f->name;
        return "* " + std::to_string(f->mails.size()) + " EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY " +
               std::to_string(f->uidValidity) + "] ok\r\n* OK [UIDNEXT " + std::to_string(f->uidNext) +
               "] ok\r\n";
    }
    // From here on the commands use the selected folder without checking it again.
    if (!current)
        return "BAD no folder selected";
    // The plain form has no UID set and removes all mails marked as deleted.
    if (!uid && verb == "EXPUNGE") {
        std::erase_if(current->mails, [](const TFakeMail& m) { return m.flags.count("\\Deleted") > 0; });
        return "";
    }
    if (!uid)
        return "BAD only UID commands here";
    const std::string set = Word(command, pos);
    if (verb == "SEARCH") {
        // For SEARCH the word just read is the criterion, not a set. Only DELETED filters; any
        // other criterion returns all UIDs of the folder.
        const bool deleted = Upper(set) == "DELETED";
        std::string out = "* SEARCH";
        for (const auto& m : current->mails)
            if (!deleted || m.flags.count("\\Deleted")) {
                out += ' ';
                out += std::to_string(m.uid);
            }
        return out + "\r\n";
    }
    // The item list of FETCH or the flag operation of STORE. For COPY and MOVE it is the target's
    // name, spoilt by the upper-casing and read again below.
    const std::string items = Upper(Word(command, pos));
    if (verb == "FETCH") {
        std::string out;
        for (const auto& m : current->mails) {
            if (!InSet(set, m.uid))
                continue;
            const std::string n = std::to_string(m.uid);
            // A search within the list, so the header may be asked for along with other items; the
            // whole mail needs exactly "(RFC822)", and other requests get the size alone.
            if (items.find("BODY.PEEK[HEADER]") != std::string::npos)
                out += "* " + sequence(m.uid) + " FETCH (UID " + n + " RFC822.SIZE " +
                       std::to_string(m.text.size()) + " BODY[HEADER] " + Literal(HeaderOf(m.text)) + ")\r\n";
            else if (items == "(RFC822)")
                out += "* " + sequence(m.uid) + " FETCH (UID " + n + " RFC822 " + Literal(m.text) + ")\r\n";
            else
                out += "* " + sequence(m.uid) + " FETCH (UID " + n + " RFC822.SIZE " +
                       std::to_string(m.text.size()) + ")\r\n";
        }
        return out;
    }
    if (verb == "STORE") {
        const std::string flags = Word(command, pos);
        for (auto& m : current->mails)
            if (InSet(set, m.uid)) {
                // The sign decides: +FLAGS sets the mark and -FLAGS takes it away.
                if (items[0] == '+')
                    m.flags.insert("\\Deleted");
                else
                    m.flags.erase("\\Deleted");
            }
        return flags == "(\\Deleted)" ? "" : "BAD only \\Deleted here";
    }
    if (verb == "COPY" || verb == "MOVE") {
        if (verb == "MOVE" && caps_.find("MOVE") == std::string::npos)
            return "BAD no MOVE";
        // Starts over and skips UID, the verb and the set to get the target in its original case;
        // "Trash" would not be found as "TRASH".
        pos = 0;
        Word(command, pos), Word(command, pos), Word(command, pos);
        TFakeFolder* target = Find(Word(command, pos));
        if (!target)
            return "NO [TRYCREATE] no such folder";
        std::string out;
        for (auto it = current->mails.begin(); it != current->mails.end();) {
            if (!InSet(set, it->uid)) {
                ++it;
                continue;
            }
            // The copy gets the target folder's next UID and keeps its text and flags.
            target->mails.push_back({target->uidNext++, it->text, it->flags});
            if (verb == "MOVE") {
                // The number must be taken before the mail is erased. Moving the first two of
                // three mails reports 1 twice, because the second has become the first by then.
                out += "* " + sequence(it->uid) + " EXPUNGE\r\n";
                it = current->mails.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    if (verb == "EXPUNGE") {
        if (caps_.find("UIDPLUS") == std::string::npos)
            return "BAD no UIDPLUS";
        // Both conditions must hold: mails marked as deleted but outside the set stay.
        std::erase_if(current->mails, [&](const TFakeMail& m) {
            return m.flags.count("\\Deleted") > 0 && InSet(set, m.uid);
        });
        return "";
    }
    return "BAD unknown command";
}

} // namespace vr::test
