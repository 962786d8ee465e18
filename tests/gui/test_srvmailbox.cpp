// The server mailbox window against a scripted server: a folder listed again while the user has a row
// chosen must leave that row current, since both delete buttons act on the current row.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <memory>

#include "app/uidispatcher.h"
#include "app/vrapp.h"
#include "fakeimap.h"
#include "guianswer.h"
#include "mailboxprobe.h"
#include "server/frmsrvmailbox.h"
#include "server/imapthread.h"
#include "store/dbaccess.h"
#include "store/listview.h"
#include "store/mailsettings.h"
#include "store/newguid.h"
#include "testsupport.h"

namespace vr {

namespace {

// Walks the rows as the list shows them and uses RowAt to find each one's place in the query
// result, so the answer is a shown position. An absent batch gives -1, which is why the waits
// below test for >= 0.
int RowOf(const TListView& list, const std::string& batchGuid) {
    const TDbResult& rows = list.Model().Rows();
    for (int r = 0; r < list.Model().rowCount(); ++r)
        if (rows.AsText(list.Model().RowAt(r), "batchguid") == batchGuid)
            return r;
    return -1;
}

// Matches anywhere in a subject, so whatever stands around the word does not matter. The two words
// looked for, "chosen" and "newer", do not contain each other.
bool Holds(const std::vector<std::string>& subjects, const std::string& text) {
    return std::any_of(subjects.begin(), subjects.end(),
                       [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

class ServerMailBoxRelisting : public testing::Test {
protected:
    // Declared before app and so destroyed after it: the folder outlasts the store connection that
    // app holds.
    test::TTempDir dir;
    TVRAPP app;

    void SetUp() override {
        app.SetProgramPath((dir.Path() / "vostrel").string());
        app.SetConnection(test::MakeStore(dir.Path()));
        app.SetDispatcher(std::make_unique<TUiDispatcher>());
    }
    // The port belongs to one running server, so the endpoints are saved again for each new
    // server.
    void UseServer(const test::TFakeImapServer& server) {
        TMailEndpoints e;
        e.imapHost = "127.0.0.1";
        e.imapPort = server.Port();
        e.mailDomain = "example.test";
        e.extraCaFile = test::TestCaFile();
        ASSERT_TRUE(SaveMailEndpoints(*app.Connection(), e));
    }
};

TEST_F(ServerMailBoxRelisting, TheChosenBatchStaysChosenAndIsTheOneDeleted) {
    // Pointers to members let the table stand before a window exists; each pass applies them to
    // its own window.
    struct TPage {
        const char* name;
        TListView* TForm_ServerMailBox::*list;
        QPushButton* TForm_ServerMailBox::*button;
    };
    const TPage pages[] = {
        {"batches of the inbox", &TForm_ServerMailBox::DBGrid_Vostrel,
         &TForm_ServerMailBox::BitBtn_DelInboxBatch},
        {"all mails of the folder", &TForm_ServerMailBox::DBGrid_FullList,
         &TForm_ServerMailBox::BitBtn_DelMailorBatch},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        // Both passes share one store, so listings cached from the first server would otherwise
        // meet the second one, whose folders have the same names.
        for (const char* table : {"listcache", "foldercache"})
            app.Connection()->ExecuteDirect(std::string("delete from ") + table);
        test::TFakeImapServer server({{"INBOX", "", 7}, {"Trash", "\\Trash", 7}}, "MOVE UIDPLUS");
        UseServer(server);
        const std::string chosen = NewGuid(), newer = NewGuid();
        server.Append("INBOX", test::ListedMailText({"chosen", chosen, 1, 1}));

        TForm_ServerMailBox w(app);
        w.show();
        w.Edit_MactUser->setText("me");
        w.Edit_MActPWD->setText("pw");
        w.BitBtn_Login->click();
        TListView& list = *(w.*page.list);
        ASSERT_TRUE(QTest::qWaitFor([&] { return RowOf(list, chosen) >= 0; }, 60000));
        list.setCurrentIndex(list.Model().index(RowOf(list, chosen), 0));

        // A newer batch arrives and the folder is listed again: it comes first in both lists.
        std::string text = test::ListedMailText({"newer", newer, 1, 1});
        // The sample's date moves one day on, by a text of the same 11 characters. If the sample
        // no longer held that date, find would give npos and replace would throw.
        text.replace(text.find("Tue, 15 Dec"), 11, "Wed, 16 Dec");
        server.Append("INBOX", text);
        QTest::keyClick(w.TreeView_Folders, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return RowOf(list, newer) >= 0; }, 60000));
        // The new batch pushes the chosen one from row 0 to row 1. A list that kept only the row
        // number would now have the wrong batch current.
        EXPECT_EQ(RowOf(list, newer), 0);
        EXPECT_EQ(list.CurrentText("batchguid"), chosen);

        QPushButton& button = *(w.*page.button);
        {
            // The answer is prepared before the click because the question comes up within
            // click(), and its text is read straight after.
            test::TQuestionAnswer yes(QString::fromUtf8("删除"));
            button.click();
            // The question names the batch as the lists show it: its subject and sender, and how many
            // mails go; not the sender's batch number, which no column shows.
            const std::string question = yes.Question().toStdString();
            EXPECT_NE(question.find("删除这个批次的 1 封邮件?"), std::string::npos) << question;
            EXPECT_NE(question.find("标题: chosen\n"), std::string::npos) << question;
            EXPECT_NE(question.find("发送地址: "), std::string::npos) << question;
            EXPECT_EQ(question.find("批次的邮件"), std::string::npos) << question;
        }
        // The disabled button shows that the deletion is under way; without this check the wait
        // for it to be enabled could pass before anything had started.
        ASSERT_FALSE(button.isEnabled());
        ASSERT_TRUE(QTest::qWaitFor([&] { return button.isEnabled(); }, 60000));
        const auto inbox = server.Subjects("INBOX"), trash = server.Subjects("Trash");
        EXPECT_TRUE(Holds(trash, "chosen"));
        EXPECT_FALSE(Holds(inbox, "chosen"));
        EXPECT_TRUE(Holds(inbox, "newer"));
        EXPECT_FALSE(Holds(trash, "newer"));
        w.close();
        // The window and the server are locals of this pass, so the mail thread has to be gone
        // before they are destroyed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.ImapThread() == nullptr; }, 60000));
    }
}

} // namespace

} // namespace vr
