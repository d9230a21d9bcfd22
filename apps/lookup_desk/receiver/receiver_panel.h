// The dialog's side of the receiver: the settings in use (the server book's,
// those the run command gives, or those the user chose) with the receiver
// they run, and the window that edits them.
#pragma once

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

#include "apps/lookup_desk/receiver/receiver_config.h"

class QCheckBox;
class QLineEdit;

// Control ids of the receiver settings window.
enum ReceiverSettingsControl : int {
    IDC_RECEIVER_ON = 1101,
    IDC_RECEIVER_AE = 1102,
    IDC_RECEIVER_PORT = 1103,
    IDC_RECEIVER_FOLDER = 1104,
    IDC_RECEIVER_ALL_INTERFACES = 1105,
    IDC_RECEIVER_ALLOW_ANY = 1106,
    IDC_RECEIVER_SAVE = 1107,
    IDC_RECEIVER_TLS = 1108,
    IDC_RECEIVER_TLS_CERT = 1109,
    IDC_RECEIVER_TLS_KEY = 1110,
    IDC_RECEIVER_TLS_CA = 1111,
    IDC_RECEIVER_REQUIRE_CLIENT_CERT = 1112,
};

// Owns the running receiver; lives on the dialog's thread.
class DeskReceiver {
  public:
    DeskReceiver() = default;
    ~DeskReceiver();
    DeskReceiver(const DeskReceiver&) = delete;
    DeskReceiver& operator=(const DeskReceiver&) = delete;

    // Puts config in use: the receiver stops, and starts again when it is
    // on. False with the reason when it cannot start (it stays off then,
    // the settings kept for the next try).
    bool apply(const receiver::Config& config, std::string* error);
    const receiver::Config& config() const { return config_; }
    // The running receiver, or null.
    const receiver::Receiver* running() const { return receiver_.get(); }
    // Who may send: the server book's servers and the current form's.
    void allow(const std::vector<std::string>& callingTitles);
    // "Receiver LOOKUP_DESK on 127.0.0.1 port 11112, into DIR" (with "over
    // TLS" after the port when it is) or "Receiver off".
    std::string describe() const;

  private:
    receiver::Config config_;
    std::vector<std::string> allowed_;
    std::unique_ptr<receiver::Receiver> receiver_;
};

// Edits the receiver's settings. Accepted: use them for this run; with Save
// also written to the server book.
class ReceiverSettingsDialog : public QDialog {
    Q_OBJECT
  public:
    explicit ReceiverSettingsDialog(const receiver::Config& current, QWidget* parent = nullptr);
    // What the fields say; false with the reason when a field is not sound.
    bool read(receiver::Config* config, std::string* error) const;
    bool saveRequested() const { return save_; }

  private:
    void finish(bool save);

    QCheckBox* on_;
    QLineEdit* ae_;
    QLineEdit* port_;
    QLineEdit* folder_;
    QCheckBox* allInterfaces_;
    QCheckBox* allowAny_;
    QCheckBox* tls_;
    QLineEdit* tlsCert_;
    QLineEdit* tlsKey_;
    QLineEdit* tlsCA_;
    QCheckBox* requireClientCert_;
    bool save_ = false;
    std::string address_; // kept when it is neither 127.0.0.1 nor every interface
};

// Writes the receiver's settings into the server book file, keeping its
// servers; false with the reason.
bool saveReceiverSettings(const receiver::Config& config, std::string* error);
