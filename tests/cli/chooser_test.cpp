// The dialog's server chooser over the same book as the command line: a
// round trip both ways, the last used server, a damaged and an unwritable
// book, and that opening the dialog alone stores nothing.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

#include "apps/lookup_desk/server_book/server_chooser.h"
#include "cli_test_util.h"
#include "support/qt_app.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its exact name, hence the C linkage. Each line of the
    // string is one suppression, matched against the leak's stack.
    return "leak:libfontconfig.so\n";
}

namespace {

// Qt widgets need a QApplication to exist first, so SetUp calls this before it makes the window.
QApplication* app() {
    return ldtest::testApplication("chooser_test");
}

// The chooser with its form and question answered by the test.
class Chooser : public ServerChooser {
  public:
    using ServerChooser::ServerChooser;
    // Stands in for the form: it edits the server in place and returns true to accept. Left unset,
    // it counts as a cancelled form.
    std::function<bool(book::Server*)> answer;
    bool confirm = true;

  protected:
    // The empty check comes first because calling an empty std::function throws.
    bool askServer(book::Server* s, const QString&) override { return answer && answer(s); }
    bool confirmDelete(const QString&) override { return confirm; }
};

// Gives each test its own configuration folder, so the program run as a child and the chooser in
// this process work on one book that starts out absent.
class ChooserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app();
        config_ = ldtest::makeTempDir("cli_chooser");
        // This reaches the child program through the environment; the chooser is handed the same
        // place through path(), so the two must agree.
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        unsetenv("DISPLAY");
        window_ = std::make_unique<QWidget>();
        // Looping over the addresses of the members lets one line create all five fields. The
        // window is their parent and deletes them.
        for (auto** e : {&host_, &port_, &called_, &calling_, &dest_})
            *e = new QLineEdit(window_.get());
    }
    // Each call builds a fresh chooser over the same fields and book, which is how a test plays
    // the next run of the dialog. Tests hold the result in a local, so it goes before the window
    // and its fields.
    std::unique_ptr<Chooser> make() {
        return std::make_unique<Chooser>(ServerFields{host_, port_, called_, calling_, dest_},
                                         window_.get(), path());
    }
    std::string path() const { return config_ + "/lookup_desk/servers.conf"; }
    // Found by object name; a renamed widget gives a null pointer here and in button().
    static QComboBox* list(ServerChooser& c) { return c.findChild<QComboBox*>("serverList"); }
    static QPushButton* button(ServerChooser& c, const char* name) {
        return c.findChild<QPushButton*>(name);
    }
    // Picks the entry as a user would.
    static void pick(ServerChooser& c, const QString& name) {
        int index = list(c)->findText(name);
        // Index 0 is the "(not saved)" entry and -1 means not found, so both fail. The ASSERT
        // leaves this helper only; the calling test goes on.
        ASSERT_GT(index, 0) << name.toStdString();
        list(c)->setCurrentIndex(index);
        // Setting the index in code does not send activated, which Qt keeps for a user's choice,
        // so it is sent by hand.
        emit list(c)->activated(index);
    }

    std::string config_;
    std::unique_ptr<QWidget> window_;
    QLineEdit *host_, *port_, *called_, *calling_, *dest_;
};

TEST_F(ChooserTest, ServersAddedOnTheCommandLineFillTheFieldsAndTheLastOneIsRemembered) {
    ASSERT_EQ(clitest::runProgram({"servers", "add", "pacs", "--host", "pacs.example.org", "--port",
                                   "104", "--called", "PACS_QR", "--calling", "DESK", "--dest",
                                   "MY_STORE"})
                  .exitCode,
              0);
    auto chooser = make();
    EXPECT_EQ(chooser->message(), "");
    EXPECT_EQ(list(*chooser)->count(), 2); // "(not saved)" and pacs
    EXPECT_TRUE(host_->text().isEmpty()) << "nothing chosen yet";
    pick(*chooser, "pacs");
    EXPECT_EQ(host_->text(), "pacs.example.org");
    EXPECT_EQ(port_->text(), "104");
    EXPECT_EQ(called_->text(), "PACS_QR");
    EXPECT_EQ(calling_->text(), "DESK");
    EXPECT_EQ(dest_->text(), "MY_STORE");

    // The next run starts from it.
    for (QLineEdit* e : {host_, port_, called_, calling_, dest_})
        e->clear();
    // The fields were cleared first, so the host text seen below can only come from this second
    // chooser.
    auto next = make();
    EXPECT_EQ(list(*next)->currentText(), "pacs");
    next->chooseLastUsed();
    EXPECT_EQ(host_->text(), "pacs.example.org");
}

TEST_F(ChooserTest, FieldsSavedInTheDialogAreSeenByTheCommandLine) {
    auto chooser = make();
    host_->setText("127.0.0.1");
    port_->setText("11112");
    called_->setText("DEMO_QR");
    calling_->setText("LOOKUP_DESK");
    chooser->answer = [](book::Server* s) {
        EXPECT_EQ(s->host, "127.0.0.1") << "the form starts from the fields";
        s->name = "demo";
        return true;
    };
    // The click runs the whole add, the answer above included, before it returns, so the results
    // can be checked straight away.
    button(*chooser, "serverAdd")->click();
    EXPECT_EQ(list(*chooser)->currentText(), "demo");

    // A separate process reads the book here, so this checks what was stored and not what the
    // chooser holds in memory.
    auto doc = nlohmann::json::parse(clitest::runProgram({"servers", "list", "--json"}).out);
    ASSERT_EQ(doc["servers"].size(), 1u);
    EXPECT_EQ(doc["servers"][0]["name"], "demo");
    // The form carries the port as text, but the JSON gives it as a number.
    EXPECT_EQ(doc["servers"][0]["port"], 11112);
    EXPECT_EQ(doc["servers"][0]["calling"], "LOOKUP_DESK");

    // Edit renames it; delete removes it.
    chooser->answer = [](book::Server* s) {
        s->name = "demo2";
        s->port = "11113";
        return true;
    };
    button(*chooser, "serverEdit")->click();
    EXPECT_EQ(port_->text(), "11113");
    doc = nlohmann::json::parse(clitest::runProgram({"servers", "list", "--json"}).out);
    // Still one server: the rename replaced "demo" and did not add a second entry beside it.
    ASSERT_EQ(doc["servers"].size(), 1u);
    EXPECT_EQ(doc["servers"][0]["name"], "demo2");
    chooser->confirm = false;
    // The refused question has to come first, while there is still a server to keep.
    button(*chooser, "serverDelete")->click();
    EXPECT_EQ(chooser->serverBook().servers.size(), 1u) << "not confirmed";
    chooser->confirm = true;
    button(*chooser, "serverDelete")->click();
    doc = nlohmann::json::parse(clitest::runProgram({"servers", "list", "--json"}).out);
    EXPECT_TRUE(doc["servers"].empty());
}

TEST_F(ChooserTest, ADamagedBookIsShownAndLeftAlone) {
    ASSERT_EQ(
        clitest::runProgram({"servers", "add", "a", "--host", "h", "--port", "1", "--called", "A"})
            .exitCode,
        0);
    // One stray line after a good entry is enough to make the whole book count as damaged.
    std::string text = ldtest::readFile(path()) + "port = 2\n";
    FILE* f = fopen(path().c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    auto chooser = make();
    EXPECT_NE(chooser->message().toStdString().find("is damaged: line"), std::string::npos)
        << chooser->message().toStdString();
    EXPECT_FALSE(button(*chooser, "serverAdd")->isEnabled());
    // Just "(not saved)" is left: the good entry "a" is not offered either.
    EXPECT_EQ(list(*chooser)->count(), 1);
    EXPECT_EQ(ldtest::readFile(path()), text);
}

TEST_F(ChooserTest, AnUnwritableBookSaysWhyAndKeepsWhatItHad) {
    // A plain file in the folder's place makes the path fail with "Not a directory" whatever the
    // user's rights, so this also holds for root, whom file modes would not stop.
    FILE* f = fopen((config_ + "/lookup_desk").c_str(), "w"); // a file where the folder goes
    fclose(f);
    auto chooser = make();
    EXPECT_NE(chooser->message().toStdString().find("Not a directory"), std::string::npos)
        << chooser->message().toStdString();
    EXPECT_FALSE(button(*chooser, "serverAdd")->isEnabled());
}

TEST_F(ChooserTest, OpeningAndClosingStoresNothing) {
    make().reset();
    EXPECT_FALSE(ldtest::readFile(path()).size() > 0);
    // Stricter than the check above: even an empty file would fail here.
    EXPECT_NE(access(path().c_str(), F_OK), 0);
}

} // namespace

// The lookup goes by what the fields say, not by the entry picked in the list. Both servers share
// host and called title, so the port alone tells them apart: 2762 gives "secure", 104 gives
// "plain".
TEST_F(ChooserTest, TheServerTheFieldsNameGivesItsTlsKeys) {
    ASSERT_EQ(clitest::runProgram({"servers", "add", "secure", "--host", "127.0.0.1", "--port",
                                   "2762", "--called", "PACS", "--ca", "/etc/ca.pem"})
                  .exitCode,
              0);
    ASSERT_EQ(clitest::runProgram({"servers", "add", "plain", "--host", "127.0.0.1", "--port",
                                   "104", "--called", "PACS"})
                  .exitCode,
              0);
    auto chooser = make();
    EXPECT_EQ(chooser->serverForFields(), nullptr);
    pick(*chooser, "secure");
    ASSERT_NE(chooser->serverForFields(), nullptr);
    // The server was added with --ca and no other TLS option, so naming a CA file is enough to
    // turn TLS on.
    EXPECT_EQ(chooser->serverForFields()->tls, "on");
    EXPECT_EQ(chooser->serverForFields()->tlsCA, "/etc/ca.pem");
    port_->setText("104"); // typed over: now the plain server's address
    ASSERT_NE(chooser->serverForFields(), nullptr);
    EXPECT_EQ(chooser->serverForFields()->name, "plain");
    // No saved server has this host, so there is no match, although "secure" was the last one
    // picked.
    host_->setText("::1");
    EXPECT_EQ(chooser->serverForFields(), nullptr);
}
