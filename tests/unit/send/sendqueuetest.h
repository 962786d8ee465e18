#pragma once
// What the send queue's tests share: a store in a temporary folder, and the queue run on the test's
// thread until it ends, with its status words and log lines kept.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/vrapp.h"
#include "base/worker.h"
#include "send/mailsendthread.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace vr::test {

class TSendQueueTest : public ::testing::Test {
protected:
    TTempDir dir;
    TVRAPP app;
    TLoopDispatcher ui;
    std::vector<std::string> statuses, logs;

    TSendQueueTest() {
        app.SetProgramPath((dir.Path() / "vostrel").string());
        app.SetConnection(MakeStore(dir.Path()));
    }

    // Runs the queue until it ends; `prepare` sets more of its handlers before it starts. Its result.
    bool RunQueue(const std::function<void(TMailSendThread&)>& prepare = {}) {
        TMailSendThread sender(app, ui);
        // The fake servers answer one connection at a time.
        sender.Connections = 1;
        sender.Handlers.onStatus = [&](const std::string& s) { statuses.push_back(s); };
        sender.Handlers.onLog = [&](const std::string& l) { logs.push_back(l); };
        if (prepare)
            prepare(sender);
        EXPECT_TRUE(sender.Start());
        ui.RunUntil([&] { return !sender.Running(); });
        sender.Wait();
        ui.RunPending();
        return sender.Result();
    }

    int Folder(std::int64_t mailId) {
        std::int32_t folder = -1;
        GetValueInt(*app.Connection(), "select folderid from mailmess where id = " + std::to_string(mailId),
                    folder);
        return folder;
    }
};

} // namespace vr::test
