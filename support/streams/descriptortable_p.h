#ifndef DESCRIPTORTABLE_P_H
#define DESCRIPTORTABLE_P_H

// The process's descriptors, as the stream server sizes its bounds from them: how many the
// process may have (the soft limit, which another process may change at any time with prlimit)
// and how many are open now, established connections, files and all.
class DescriptorTable
{
public:
    // Opens the directory that lists the descriptors now: when they run out, none would be left
    // to open it with.
    DescriptorTable();
    ~DescriptorTable();
    DescriptorTable(const DescriptorTable &) = delete;
    DescriptorTable &operator=(const DescriptorTable &) = delete;

    // The soft limit on descriptors; -1 when there is none.
    static int limit();
    // The descriptors open now, this table's own included; -1 when they cannot be counted.
    int openCount() const;

private:
    int directory = -1;
};

#endif // DESCRIPTORTABLE_P_H
