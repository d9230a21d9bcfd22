/*
 * Runs the desk's receiver and offers the dialog that edits its settings. DeskReceiver holds at
 * most one Receiver, which apply() replaces whole and allow() updates in place. The dialog shows a
 * Config, and its Use and Save buttons go through finish(), which closes it only when read()
 * accepts the fields. read() judges them by the server book's rules and by the receiver's own TLS
 * check. saveReceiverSettings() puts a Config into the book and leaves the rest of the book as
 * loaded.
 */
#include "apps/lookup_desk/receiver/receiver_panel.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "apps/lookup_desk/dialog_platform.h"

DeskReceiver::~DeskReceiver() = default;

// The old receiver is gone whatever follows: when start() fails none runs, while config_ already
// holds the new settings. Switched off counts as success.
bool DeskReceiver::apply(const receiver::Config& config, std::string* error) {
    receiver_.reset(); // stops: its port may be the one wanted again
    config_ = config;
    if (!config.enabled) return true;
    receiver::Settings s = config.settings;
    // The titles given to allow() replace the list in the Config, so allow() may come before or
    // after apply().
    s.allowed = allowed_;
    auto r = std::make_unique<receiver::Receiver>(s);
    if (!r->start(error)) return false;
    receiver_ = std::move(r);
    return true;
}

void DeskReceiver::allow(const std::vector<std::string>& callingTitles) {
    allowed_ = callingTitles;
    if (receiver_) receiver_->allow(allowed_, config_.settings.allowAny);
}

std::string DeskReceiver::describe() const {
    if (!receiver_) return "Receiver off";
    const receiver::Settings& s = receiver_->settings();
    // For example "Receiver LOOKUP_DESK on every interface port 11112 over TLS, into /data/in".
    // The port is the one bound, even where the settings asked for 0.
    return "Receiver " + s.aeTitle + " on " +
           (s.address.empty() ? std::string("every interface") : s.address) + " port " +
           std::to_string(receiver_->port()) + receiver::tlsWords(s.tls) + ", into " + s.folder;
}

ReceiverSettingsDialog::ReceiverSettingsDialog(const receiver::Config& current, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Receiver Settings"));
    const receiver::Settings& s = current.settings;
    on_ = new QCheckBox(QStringLiteral("Receive images on this machine"), this);
    on_->setChecked(current.enabled);
    ae_ = new QLineEdit(QString::fromStdString(s.aeTitle), this);
    ae_->setMaxLength(16);
    port_ = new QLineEdit(QString::number(s.port), this);
    port_->setMaxLength(5);
    folder_ = new QLineEdit(QString::fromStdString(s.folder), this);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), this);
    // Otherwise Enter could open the folder picker: Qt makes an auto-default button the dialog's
    // default while it has the focus.
    browse->setAutoDefault(false);
    allInterfaces_ =
        new QCheckBox(QStringLiteral("Listen on every interface (other machines may send)"), this);
    allInterfaces_->setChecked(s.address.empty());
    // The check box can show only every interface or not. A particular address from the book is
    // remembered here, so read() can give it back instead of replacing it with the default.
    if (!s.address.empty() && s.address != receiver::DEFAULT_ADDRESS) address_ = s.address;
    allowAny_ = new QCheckBox(QStringLiteral("Accept any calling AE title"), this);
    allowAny_->setChecked(s.allowAny);
    tls_ = new QCheckBox(QStringLiteral("Receive over TLS only (plain senders are turned away)"),
                         this);
    tls_->setChecked(s.tls.enabled);
    tlsCert_ = new QLineEdit(QString::fromStdString(s.tls.certificate), this);
    tlsKey_ = new QLineEdit(QString::fromStdString(s.tls.privateKey), this);
    tlsCA_ = new QLineEdit(QString::fromStdString(s.tls.trusted), this);
    tlsCA_->setPlaceholderText(QStringLiteral("the system's"));
    requireClientCert_ =
        new QCheckBox(QStringLiteral("Require a certificate from senders (the CA must vouch "
                                     "for it)"),
                      this);
    requireClientCert_->setChecked(s.tls.requirePeerCertificate);
    dlg::setControlId(tls_, IDC_RECEIVER_TLS);
    dlg::setControlId(tlsCert_, IDC_RECEIVER_TLS_CERT);
    dlg::setControlId(tlsKey_, IDC_RECEIVER_TLS_KEY);
    dlg::setControlId(tlsCA_, IDC_RECEIVER_TLS_CA);
    dlg::setControlId(requireClientCert_, IDC_RECEIVER_REQUIRE_CLIENT_CERT);
    dlg::setControlId(on_, IDC_RECEIVER_ON);
    dlg::setControlId(ae_, IDC_RECEIVER_AE);
    dlg::setControlId(port_, IDC_RECEIVER_PORT);
    dlg::setControlId(folder_, IDC_RECEIVER_FOLDER);
    dlg::setControlId(allInterfaces_, IDC_RECEIVER_ALL_INTERFACES);
    dlg::setControlId(allowAny_, IDC_RECEIVER_ALLOW_ANY);

    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(folder_, 1);
    folderRow->addWidget(browse);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("AE Title"), ae_);
    form->addRow(QStringLiteral("Port"), port_);
    form->addRow(QStringLiteral("Folder"), folderRow);
    auto* tlsForm = new QFormLayout;
    auto fileRow = [this, tlsForm](const QString& label, QLineEdit* edit) {
        auto* pick = new QPushButton(QStringLiteral("Browse..."), this);
        pick->setAutoDefault(false);
        auto* row = new QHBoxLayout;
        row->addWidget(edit, 1);
        row->addWidget(pick);
        tlsForm->addRow(label, row);
        connect(pick, &QPushButton::clicked, this, [this, label, edit] {
            QString chosen = QFileDialog::getOpenFileName(this, label, edit->text());
            if (!chosen.isEmpty()) edit->setText(chosen);
        });
        connect(tls_, &QCheckBox::toggled, edit, &QWidget::setEnabled);
        connect(tls_, &QCheckBox::toggled, pick, &QWidget::setEnabled);
        // toggled comes only on a change, so the starting state is set by hand.
        edit->setEnabled(tls_->isChecked());
        pick->setEnabled(tls_->isChecked());
    };
    fileRow(QStringLiteral("Certificate"), tlsCert_);
    fileRow(QStringLiteral("Private key"), tlsKey_);
    fileRow(QStringLiteral("CA certificates"), tlsCA_);
    tlsKey_->setToolTip(QStringLiteral("Readable by its owner only; not encrypted"));
    connect(tls_, &QCheckBox::toggled, requireClientCert_, &QWidget::setEnabled);
    requireClientCert_->setEnabled(tls_->isChecked());
    auto* note = new QLabel(
        QStringLiteral("Only the servers of the server book and the one in the form may send, "
                       "unless any calling AE title is accepted. Files go to "
                       "Folder/<Patient ID>/<Study Instance UID>/<SOP Instance UID>.dcm."),
        this);
    note->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* use = buttons->addButton(QStringLiteral("Use"), QDialogButtonBox::AcceptRole);
    QPushButton* save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::ApplyRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    // Enter picks Use, the choice that keeps nothing in the book.
    use->setDefault(true);
    use->setToolTip(QStringLiteral("Use these settings until the program ends"));
    save->setToolTip(QStringLiteral("Use these settings and keep them in the server book"));
    dlg::setControlId(save, IDC_RECEIVER_SAVE);
    auto* column = new QVBoxLayout(this);
    column->addWidget(on_);
    column->addLayout(form);
    column->addWidget(allInterfaces_);
    column->addWidget(allowAny_);
    column->addWidget(tls_);
    column->addLayout(tlsForm);
    column->addWidget(requireClientCert_);
    column->addWidget(note);
    column->addWidget(buttons);

    connect(browse, &QPushButton::clicked, this, [this] {
        QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Receiver Folder"),
                                                           folder_->text());
        if (!chosen.isEmpty()) folder_->setText(chosen);
    });
    // The box's accepted signal is left unconnected: Use and Save both go through finish(), so
    // neither closes the dialog on fields that read() turns down.
    connect(use, &QPushButton::clicked, this, [this] { finish(false); });
    connect(save, &QPushButton::clicked, this, [this] { finish(true); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

bool ReceiverSettingsDialog::read(receiver::Config* config, std::string* error) const {
    // Everything is gathered in c and copied out at the very end, so *config is unchanged after a
    // failure.
    receiver::Config c;
    c.enabled = on_->isChecked();
    receiver::Settings& s = c.settings;
    s.aeTitle = ae_->text().trimmed().toStdString();
    s.address = allInterfaces_->isChecked() ? std::string()
                : address_.empty()          ? std::string(receiver::DEFAULT_ADDRESS)
                                            : address_;
    s.folder = folder_->text().trimmed().toStdString();
    s.allowAny = allowAny_->isChecked();
    // By position: enabled, CA, certificate, key, client certificate required. The three paths are
    // all strings, so a swap would compile unnoticed.
    s.tls = {tls_->isChecked(), tlsCA_->text().trimmed().toStdString(),
             tlsCert_->text().trimmed().toStdString(), tlsKey_->text().trimmed().toStdString(),
             requireClientCert_->isChecked()};
    bool ok = false;
    s.port = port_->text().trimmed().toInt(&ok);
    // toInt() gives 0 for text that is not a number, and 0 means any free port; -1 keeps a typing
    // slip from becoming that choice.
    if (!ok) s.port = -1;
    if (s.tls.enabled && (s.tls.certificate.empty() || s.tls.privateKey.empty())) {
        *error = "TLS needs the receiver's certificate and its private key";
        return false;
    }
    // Checked with TLS off too, because the paths are saved either way. An empty one passes: the
    // CA is optional, and a missing certificate or key was caught above if TLS is on.
    for (auto [what, file] :
         {std::pair{"certificate", &s.tls.certificate}, std::pair{"private key", &s.tls.privateKey},
          std::pair{"CA certificates", &s.tls.trusted}})
        if (!file->empty() && file->front() != '/') {
            *error = std::string("the ") + what + " file must be a full path";
            return false;
        }
    // The server book's rules decide what a sound receiver is.
    book::ReceiverSettings b = receiver::toBook(c);
    // toBook() would hand over "-1" for a port typed as "11x"; with the typed text put back, the
    // book judges what the user entered.
    if (!ok) b.port = port_->text().trimmed().toStdString();
    if (std::string why = book::checkReceiver(b); !why.empty()) {
        *error = why;
        return false;
    }
    // configFrom() reads an empty title as the default, so saving one would bring back another
    // than the field showed.
    if (s.aeTitle.empty()) {
        *error = "the AE title is missing";
        return false;
    }
    if (s.folder.empty() || s.folder.front() != '/') {
        *error = "the folder must be a full path";
        return false;
    }
    // The files as the receiver will read them, so that what is saved can listen.
    if (!receiver::checkTls(s.tls, error)) return false;
    *config = c;
    return true;
}

// After a warning the dialog stays open with the fields as typed. save_ changes only once read()
// has passed them, so it goes with an accepted dialog.
void ReceiverSettingsDialog::finish(bool save) {
    receiver::Config c;
    std::string error;
    if (!read(&c, &error)) {
        QMessageBox::warning(this, windowTitle(), QString::fromStdString(error));
        return;
    }
    save_ = save;
    accept();
}

bool saveReceiverSettings(const receiver::Config& config, std::string* error) {
    const std::string path = book::serverBookPath();
    if (path.empty()) {
        *error = "no home folder, so no server book";
        return false;
    }
    book::ServerBook b;
    // The whole book is read first and only its receiver part replaced, which keeps the servers.
    // When reading fails nothing is written, so a book that cannot be read is not overwritten.
    if (!book::loadServerBook(path, &b, error)) return false;
    b.receiver = receiver::toBook(config);
    return book::saveServerBook(path, b, error);
}
