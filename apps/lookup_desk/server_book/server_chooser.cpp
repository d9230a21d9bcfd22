/*
 * A row of widgets keeps a list of named servers in step with edits that belong to the surrounding
 * dialog. Picking an entry copies the saved server into those edits, while saving reads them back,
 * passes them through a modal form that checks them, and puts the result into the book. Changes
 * are made on a copy of the book, which replaces the one in memory only after the file has been
 * written. The list is then rebuilt from the new book. Entry 0 stands for "not saved", so list
 * index i means server i - 1 throughout.
 */
#include "apps/lookup_desk/server_book/server_chooser.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A field the dialog left null reads as empty text, so callers need no check of their own.
// Characters outside Latin-1 do not survive the conversion.
std::string fieldText(const QLineEdit* e) {
    return e != nullptr ? e->text().trimmed().toLatin1().toStdString() : std::string();
}

void setField(QLineEdit* e, const std::string& text) {
    if (e != nullptr) e->setText(QString::fromLatin1(text.c_str()));
}

std::string latin1(const QString& s) {
    return s.trimmed().toLatin1().toStdString();
}

// The edit form: one line per field of a server.
class ServerForm : public QDialog {
  public:
    ServerForm(const book::Server& s, const QString& title, QWidget* parent)
        : QDialog(parent), kept_(s) {
        setWindowTitle(title);
        auto* form = new QFormLayout;
        // Rows appear in the order of these calls. The lambda captures by reference, which is
        // sound because it is used only inside the constructor.
        auto line = [&](const char* name, const std::string& value, const QString& label) {
            auto* e = new QLineEdit(QString::fromLatin1(value.c_str()), this);
            e->setObjectName(QString::fromLatin1(name));
            form->addRow(label, e);
            return e;
        };
        name_ = line("name", s.name, tr("Name"));
        host_ = line("host", s.host, tr("Host"));
        port_ = line("port", s.port, tr("Port"));
        called_ = line("called", s.called, tr("Called AE title"));
        calling_ = line("calling", s.calling, tr("Calling AE title"));
        dest_ = line("moveDestination", s.moveDestination, tr("Move destination"));
        charset_ = line("charset", s.characterSet, tr("Character set"));
        model_ = new QComboBox(this);
        model_->setObjectName(QStringLiteral("model"));
        model_->addItems(
            {QStringLiteral("auto"), QStringLiteral("patient"), QStringLiteral("study")});
        // The indexes must follow the order of the items just added: "study" gives 2, "patient" 1,
        // and anything else, an empty model included, 0 for "auto".
        model_->setCurrentIndex(s.model == "study" ? 2 : s.model == "patient" ? 1 : 0);
        form->addRow(tr("Model"), model_);
        error_ = new QLabel(this);
        error_->setObjectName(QStringLiteral("error"));
        error_->setWordWrap(true);
        auto* buttons =
            new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
        // Save leads to check() and not straight to accept(), so a refused server keeps the form
        // open with the reason shown and the typed text intact.
        connect(buttons, &QDialogButtonBox::accepted, this, &ServerForm::check);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(form);
        layout->addWidget(error_);
        layout->addWidget(buttons);
    }
    book::Server server() const {
        book::Server s = kept_; // keys the form does not show (TLS) stay as they were
        s.name = latin1(name_->text());
        s.host = latin1(host_->text());
        s.port = latin1(port_->text());
        s.called = latin1(called_->text());
        s.calling = latin1(calling_->text());
        s.model = latin1(model_->currentText());
        s.moveDestination = latin1(dest_->text());
        s.characterSet = latin1(charset_->text());
        return s;
    }

  private:
    // An empty string from checkServer means the server is acceptable; anything else is the text
    // to show.
    void check() {
        std::string e = book::checkServer(server());
        if (e.empty()) return accept();
        error_->setText(QString::fromStdString(e));
    }
    QLineEdit *name_, *host_, *port_, *called_, *calling_, *dest_, *charset_;
    QComboBox* model_;
    QLabel* error_;
    book::Server kept_;
};

} // namespace

// load() must come last: it fills the list, switches the buttons and may show a message, so those
// widgets have to exist by then.
ServerChooser::ServerChooser(const ServerFields& fields, QWidget* parent, const std::string& path)
    : QWidget(parent), fields_(fields), path_(path) {
    setObjectName(QStringLiteral("serverChooser"));
    combo_ = new QComboBox(this);
    combo_->setObjectName(QStringLiteral("serverList"));
    combo_->setMinimumContentsLength(16);
    add_ = new QPushButton(tr("Save as..."), this);
    add_->setObjectName(QStringLiteral("serverAdd"));
    edit_ = new QPushButton(tr("Edit..."), this);
    edit_->setObjectName(QStringLiteral("serverEdit"));
    delete_ = new QPushButton(tr("Delete"), this);
    delete_->setObjectName(QStringLiteral("serverDelete"));
    // In a dialog, Enter must not press these.
    for (QPushButton* b : {add_, edit_, delete_})
        b->setAutoDefault(false);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("serverMessage"));
    message_->setWordWrap(true);
    message_->hide();
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel(tr("Saved server"), this));
    row->addWidget(combo_, 1);
    row->addWidget(add_);
    row->addWidget(edit_);
    row->addWidget(delete_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(row);
    layout->addWidget(message_);
    // activated fires only when the user picks an entry, also when it is the current one again;
    // setting the index from code does not fire it.
    connect(combo_, &QComboBox::activated, this, &ServerChooser::choose);
    connect(add_, &QPushButton::clicked, this, &ServerChooser::addServer);
    connect(edit_, &QPushButton::clicked, this, &ServerChooser::editServer);
    connect(delete_, &QPushButton::clicked, this, &ServerChooser::deleteServer);
    load();
}

QString ServerChooser::message() const {
    // isHidden() tells whether the label itself was hidden, so a message can be read even before
    // the window around it is shown.
    return message_->isHidden() ? QString() : message_->text();
}

void ServerChooser::say(const QString& text) {
    message_->setText(text);
    message_->setVisible(!text.isEmpty());
}

void ServerChooser::load() {
    std::string error;
    // With an empty path the loader is not called at all, and the chooser is in the same state as
    // with a book that failed to load.
    damaged_ = path_.empty() || !book::loadServerBook(path_, &book_, &error);
    if (path_.empty()) error = "no home folder, so no server book";
    if (damaged_) {
        // Drops whatever a failed load may have left behind, so no half-read server can be picked.
        book_ = {};
        say(QString::fromStdString(error + " (servers cannot be saved until it is mended)"));
    }
    add_->setEnabled(!damaged_);
    refill(book_.lastUsed);
}

// Rebuilds the list from book_ and selects the named server; a name not found, such as the empty
// one after a deletion, falls back to entry 0. The dialog's fields are not touched here.
void ServerChooser::refill(const std::string& select) {
    filling_ = true;
    combo_->clear();
    combo_->addItem(tr("(not saved)"));
    for (const book::Server& s : book_.servers)
        combo_->addItem(QString::fromLatin1(s.name.c_str()));
    int index = combo_->findText(QString::fromLatin1(select.c_str()), Qt::MatchExactly);
    combo_->setCurrentIndex(index > 0 ? index : 0);
    edit_->setEnabled(!damaged_ && combo_->currentIndex() > 0);
    delete_->setEnabled(!damaged_ && combo_->currentIndex() > 0);
    combo_->setEnabled(!book_.servers.empty());
    filling_ = false;
}

// Sets neither a name nor the keys that have no field, so the name has to come from the form.
book::Server ServerChooser::fromFields() const {
    book::Server s;
    s.host = fieldText(fields_.host);
    s.port = fieldText(fields_.port);
    s.called = fieldText(fields_.called);
    s.calling = fieldText(fields_.calling);
    s.moveDestination = fieldText(fields_.moveDestination);
    s.model = fields_.model != nullptr ? latin1(fields_.model->currentData().toString()) : "auto";
    // The first item's text is a label for automatic, so it is left out and characterSet stays as
    // constructed; other text is stored as typed.
    if (fields_.characterSet != nullptr &&
        fields_.characterSet->currentText().trimmed() != fields_.characterSet->itemText(0))
        s.characterSet = latin1(fields_.characterSet->currentText());
    return s;
}

void ServerChooser::toFields(const book::Server& s) {
    setField(fields_.host, s.host);
    setField(fields_.port, s.port);
    setField(fields_.called, s.called);
    setField(fields_.calling, s.calling);
    setField(fields_.moveDestination, s.moveDestination);
    if (fields_.model != nullptr) {
        const int at = fields_.model->findData(
            QString::fromLatin1(s.model.empty() ? "auto" : s.model.c_str()));
        // A model the combo box does not offer leaves its present choice alone.
        if (at >= 0) fields_.model->setCurrentIndex(at);
    }
    if (fields_.characterSet != nullptr) {
        if (s.characterSet.empty())
            fields_.characterSet->setCurrentIndex(0);
        else
            fields_.characterSet->setEditText(QString::fromLatin1(s.characterSet.c_str()));
    }
}

// Host and port are compared as text, so "0104" does not match "104". When two servers share both,
// the selected one wins over an earlier one. The pointer leads into book_ and must not be kept
// across a successful store().
const book::Server* ServerChooser::serverForFields() const {
    const std::string host = fieldText(fields_.host), port = fieldText(fields_.port);
    auto same = [&](const book::Server& s) { return s.host == host && s.port == port; };
    const int index = combo_->currentIndex();
    if (index > 0 && index <= static_cast<int>(book_.servers.size()) &&
        same(book_.servers[static_cast<size_t>(index - 1)]))
        return &book_.servers[static_cast<size_t>(index - 1)];
    for (const book::Server& s : book_.servers)
        if (same(s)) return &s;
    return nullptr;
}

// The list entry was already selected by load(); only the fields are filled, and nothing is
// written.
void ServerChooser::chooseLastUsed() {
    if (const book::Server* s = book_.find(book_.lastUsed)) toFields(*s);
}

void ServerChooser::choose(int index) {
    if (filling_) return;
    edit_->setEnabled(!damaged_ && index > 0);
    delete_->setEnabled(!damaged_ && index > 0);
    if (index <= 0 || index > static_cast<int>(book_.servers.size())) return;
    const book::Server chosen = book_.servers[static_cast<size_t>(index - 1)];
    toFields(chosen);
    // Picking the server already recorded as last used causes no write. If the write fails, the
    // fields stay filled but lastUsed keeps its old value in memory.
    if (book_.lastUsed != chosen.name && !damaged_) {
        book::ServerBook changed = book_;
        changed.lastUsed = chosen.name;
        store(changed);
    }
}

bool ServerChooser::store(const book::ServerBook& changed) {
    std::string error;
    if (damaged_ || !book::saveServerBook(path_, changed, &error)) {
        say(QString::fromStdString(damaged_ ? "the server book is damaged: nothing saved" : error));
        return false;
    }
    // Reached only once the file is written, so a failed save leaves the book in memory as it was.
    // Success also clears an earlier message.
    book_ = changed;
    say(QString());
    return true;
}

void ServerChooser::addServer() {
    book::Server s = fromFields();
    if (!askServer(&s, tr("Save server"))) return;
    book::ServerBook changed = book_;
    // A name already taken needs the user's consent; the phrase completes the question, as in
    // "Really replace the saved server X?".
    if (changed.find(s.name) != nullptr &&
        !confirmDelete(tr("replace the saved server %1").arg(QString::fromLatin1(s.name.c_str()))))
        return;
    changed.put(s);
    changed.lastUsed = s.name;
    if (store(changed)) refill(s.name);
}

void ServerChooser::editServer() {
    int index = combo_->currentIndex();
    if (index <= 0 || index > static_cast<int>(book_.servers.size())) return;
    // The name before editing is kept apart, since the form may change it and the old entry is
    // then removed by it.
    const std::string old = book_.servers[static_cast<size_t>(index - 1)].name;
    book::Server s = book_.servers[static_cast<size_t>(index - 1)];
    if (!askServer(&s, tr("Edit server"))) return;
    book::ServerBook changed = book_;
    if (s.name != old) {
        // Renaming onto another saved server is refused outright, whereas saving from the fields
        // asks whether to replace it.
        if (changed.find(s.name) != nullptr) {
            say(tr("a server named %1 is already saved").arg(QString::fromLatin1(s.name.c_str())));
            return;
        }
        // Without this a rename would leave the server in the book under its old name too.
        changed.remove(old);
    }
    changed.put(s);
    changed.lastUsed = s.name;
    if (store(changed)) {
        refill(s.name);
        toFields(s);
    }
}

void ServerChooser::deleteServer() {
    int index = combo_->currentIndex();
    if (index <= 0 || index > static_cast<int>(book_.servers.size())) return;
    const std::string name = book_.servers[static_cast<size_t>(index - 1)].name;
    if (!confirmDelete(tr("delete the saved server %1").arg(QString::fromLatin1(name.c_str()))))
        return;
    book::ServerBook changed = book_;
    changed.remove(name);
    // The empty name selects "(not saved)"; the fields keep the deleted server's values.
    if (store(changed)) refill(std::string());
}

// The caller's server is overwritten only on acceptance, and the form accepts only what
// checkServer passed, so a cancelled edit changes nothing.
bool ServerChooser::askServer(book::Server* server, const QString& title) {
    ServerForm form(*server, title, this);
    if (form.exec() != QDialog::Accepted) return false;
    *server = form.server();
    return true;
}

// Takes a whole phrase to put into the question, not just a name. Any answer but Yes, closing the
// box included, counts as no.
bool ServerChooser::confirmDelete(const QString& what) {
    return QMessageBox::question(this, tr("lookup_desk"), tr("Really %1?").arg(what)) ==
           QMessageBox::Yes;
}
