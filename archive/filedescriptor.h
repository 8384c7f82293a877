#ifndef FILEDESCRIPTOR_H
#define FILEDESCRIPTOR_H

#include <unistd.h>

// An open file descriptor that is closed on every way out.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : fd(fd) { }
    FileDescriptor(FileDescriptor &&other) noexcept : fd(other.fd) { other.fd = -1; }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool isOpen() const { return fd >= 0; }
    void reset(int other)
    {
        if (fd >= 0)
            ::close(fd);
        fd = other;
    }
    int get() const { return fd; }
    // Closes now and says whether the close succeeded: on network file systems a failed write
    // can first show up here.
    bool close()
    {
        const int result = ::close(fd);
        fd = -1;
        return result == 0;
    }

private:
    int fd;
};

#endif // FILEDESCRIPTOR_H
