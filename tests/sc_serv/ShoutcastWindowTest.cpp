// The local server from the main window: the show button, and the shutdown
// ending the server only when this program started it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <signal.h>
#include <sys/wait.h>

#include "ServerFixture.h"
#include "util/LocalServer.h"
#include "app/MainWindow.h"
#include "cast_broadcast/LocalShoutcastServer.h"
#include "support/ScriptedAudio.h"
#include "support/ScriptedDialogs.h"

using namespace scserv_test;

namespace {

class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "sc_serv_window_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        becomeSubreaper();
    }
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

class Window : public ::testing::Test {
protected:
    ProgramFolder folder;
    ScriptedAudio audio;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;

    void SetUp() override
    {
        form = std::make_unique<TForm1>(audio, dialogs, folder.path());
        ASSERT_TRUE(form->FormCreate());
    }
    void close()
    {
        TForm1::CloseAction action = TForm1::CloseAction::Free;
        form->FormClose(action);
        ASSERT_EQ(action, TForm1::CloseAction::Free);
    }
};

}  // namespace

TEST_F(Window, ShowButtonWithoutServerSaysItIsNotStarted)
{
    QTest::mouseClick(form->ui().b_SHOUTcastSHOW, Qt::LeftButton);
    EXPECT_EQ(dialogs.boxTexts(), QStringList{QStringLiteral("SHOUTcast Server NOT Started.")});
}

TEST_F(Window, ShutdownEndsTheServerThatThisProgramStarted)
{
    ASSERT_TRUE(form->localShoutcastServer().StartShoutcastServer(QStringLiteral("127.0.0.1:%1").arg(folder.port())));
    const pid_t pid = pid_t(form->localShoutcastServer().ShoutcastProcess());
    ASSERT_NE(pid, 0);
    // Up with its Icecast (the start returns at once): the shutdown ends both,
    // and the launcher exits cleanly.
    ASSERT_TRUE(waitFor(5000, [&] { return accepting(folder.port()); }));
    close();
    const auto status = collect(pid, 3000);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(processesWithExe(folder.serverPath()).empty());
}

TEST_F(Window, ShutdownLeavesAServerStartedByHandRunning)
{
    const pid_t byHand = startLauncherByHand(folder);
    // Seen in the kernel's tables and the home's record, not by connecting
    // (Icecast may crash on a connection in its first moments).
    ASSERT_TRUE(waitFor(5000, [&] { return localserver::isOwnServer(folder.serverFolder(), folder.port()); }));
    ASSERT_TRUE(form->localShoutcastServer().StartShoutcastServer(QStringLiteral("127.0.0.1:%1").arg(folder.port())));
    close();
    EXPECT_FALSE(ended(byHand));
    EXPECT_TRUE(accepting(folder.port()));
    ::kill(byHand, SIGTERM);
    collect(byHand, 3000);
}
