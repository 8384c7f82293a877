#ifndef ZUV_DESCRIPTORS_H
#define ZUV_DESCRIPTORS_H

#include <fcntl.h>
#include <sys/stat.h>

// Whether fd is open for reading (or writing) on something a pipe device can stand on: a pipe,
// socket, terminal, device or file. A descriptor without a file type (an event, timer, signal or
// epoll descriptor) is refused: when a program starts with descriptor 0 or 1 closed, the toolkit
// takes the free number for descriptors of its own, which are no standard stream.
inline bool usableDescriptor(int fd, bool forWriting)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1)
        return false;
    const int access = flags & O_ACCMODE;
    if (access != O_RDWR && access != (forWriting ? O_WRONLY : O_RDONLY))
        return false;
    struct stat st;
    return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) != 0;
}

#endif // ZUV_DESCRIPTORS_H
