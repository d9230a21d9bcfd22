// The dialog's server chooser: pick a named server of the server book to
// fill the server fields, save the fields as a server, edit or delete one.
// It works on the dialog's server edits, so the dialog only places it.
// The book is written only when the user saves, edits, deletes or picks a
// server; without a book nothing is written and the fields start empty.
#pragma once

#include <QString>
#include <QWidget>
#include <string>

#include "apps/lookup_desk/server_book/server_book.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The edits the chooser fills and reads, and the query model choice (items
// whose data are "auto", "patient", "study"; may be null).
struct ServerFields {
    QLineEdit* host;
    QLineEdit* port;
    QLineEdit* called;
    QLineEdit* calling;
    QLineEdit* moveDestination;
    QComboBox* model = nullptr;
    // Editable; its first item means automatic (the book's empty value).
    QComboBox* characterSet = nullptr;
};

class ServerChooser : public QWidget {
    Q_OBJECT
  public:
    explicit ServerChooser(const ServerFields& fields, QWidget* parent = nullptr,
                           const std::string& path = book::serverBookPath());

    // Fills the fields from the server chosen last, when the book names one.
    void chooseLastUsed();
    // What the chooser last had to say (a damaged or unwritable book), or "".
    QString message() const;
    const book::ServerBook& serverBook() const { return book_; }
    // The book's server the fields point at (same host and port): the one
    // chosen when it matches, else the first that does; null for none. The
    // dialog takes its TLS keys from it.
    const book::Server* serverForFields() const;

  protected:
    // The edit form, modal; false when cancelled. Tests replace it.
    virtual bool askServer(book::Server* server, const QString& title);
    virtual bool confirmDelete(const QString& name);

  private:
    void load();
    void refill(const std::string& select);
    void choose(int index);
    void addServer();
    void editServer();
    void deleteServer();
    bool store(const book::ServerBook& changed);
    void say(const QString& text);
    book::Server fromFields() const;
    void toFields(const book::Server& s);

    ServerFields fields_;
    std::string path_;
    book::ServerBook book_;
    bool damaged_ = false; // never written over: the user's servers would be lost
    bool filling_ = false;
    QComboBox* combo_;
    QPushButton* add_;
    QPushButton* edit_;
    QPushButton* delete_;
    QLabel* message_;
};
