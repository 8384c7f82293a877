#ifndef CONSOLE_H
#define CONSOLE_H

#include <QByteArray>
#include <QString>

#include <functional>

// The text installer's standard streams. On a terminal one line at the bottom can be redrawn in
// place (the progress); every other line is written above it, and anything for standard error or
// a question ends it first, so that nothing is ever drawn over. Output is buffered and goes out at
// flush(), before a question, before standard error and when the object goes; the terminal is
// left with its cursor shown and the redrawn line ended, whatever way the program ends through
// here.
class Console
{
public:
    explicit Console(int input = 0, int output = 1, int errors = 2);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    bool inputIsTerminal() const { return inputTerminal; }
    bool outputIsTerminal() const { return outputTerminal; }
    // For tests, which write to files and still want the terminal's behaviour.
    void setOutputIsTerminal(bool terminal) { outputTerminal = terminal; }
    // Columns of the terminal on standard output; 80 when it cannot say.
    int width() const;
    // Whether the terminal named by TERM takes the sequences a redrawn line is made of (hiding
    // the cursor, clearing to the end of the line): not where TERM is unset or "dumb", as in an
    // editor's shell buffer or a serial console, which would show them as text.
    static bool terminalTakesEscapes();

    // One line on standard output. On a terminal it goes above the redrawn line, which stays.
    void print(const QString &line);
    // One line on standard error, after ending the redrawn line.
    void printError(const QString &line);
    // Terminal only: the bottom line becomes text (cut to the terminal's width). The cursor is
    // hidden while such a line is shown.
    void redraw(const QString &text);
    // Ends the redrawn line, if there is one, and shows the cursor again.
    void endLine();
    void flush();

    // Writes the question where the user sees it (standard output on a terminal, else standard
    // error) and reads the answer typed on standard input, without its line end. False at the
    // end of the input, or when a signal interrupted the wait and interrupted() says to stop.
    bool ask(const QString &question, QString *answer);
    void setInterruptCheck(std::function<bool()> check) { interrupted = std::move(check); }

    // For a signal handler of last resort, which ends the process at once: shows the cursor
    // again and ends the line where a redrawn line hid it. Only write(2) and an atomic.
    static void restoreTerminalFromSignal();
    // Ctrl-Z (SIGTSTP) from now on leaves the terminal as restoreTerminalFromSignal() does
    // before the process stops; once it goes on, the next redraw hides the cursor again if the
    // process is in the terminal's foreground. A stop ignored from the start stays ignored.
    static void handleSuspend();

private:
    void writeAll(int fd, const QByteArray &bytes);

    int inputFd;
    int outputFd;
    int errorFd;
    bool inputTerminal;
    bool outputTerminal;
    QByteArray pending;
    // The count of stops when the cursor was last hidden.
    unsigned cursorHiddenAt = 0;
    // The text of the redrawn line while one is shown.
    QByteArray bottomLine;
    bool lineOpen = false;
    std::function<bool()> interrupted;
};

#endif // CONSOLE_H
