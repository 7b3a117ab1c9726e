// SPDX-License-Identifier: Apache-2.0
#include "DurableFile.h"

#include "UnitRecord.h"
#include "platform/File.h"

namespace kivctl
{

bool WriteFileDurably(const std::string &path, const std::string &content, std::string *error)
{
    // A fresh file of a name of its own: a fixed name could be a link that
    // someone planted, and writing through it would overwrite its target.
    std::string tmp;
    os::File f;
    if (!f.CreateTempBeside(path, &tmp, error)) {
        return false;
    }
    if (!f.WriteAt(0, content.data(), content.size(), error) || !f.Sync(error)) {
        f.Close();
        os::RemoveFile(tmp);
        return false;
    }
    f.Close();
    if (!os::RenameOver(tmp, path, error)) {
        os::RemoveFile(tmp);
        return false;
    }
    return true;
}

std::string LinkRefusal(const std::string &path, const std::string &what)
{
    std::string target;
    if (!os::LinkTarget(path, &target)) {
        return "";
    }
    const std::string shown = Printable(target);
    return what + path + " is a symbolic link to " + shown +
           "; kivctl does not write through links: give " + shown +
           " itself if that is what you mean";
}

std::string CannotWrite(const std::string &path, const std::string &what, const std::string &error)
{
    const std::string link = LinkRefusal(path, what);
    return link.empty() ? "cannot write " + what + path + ": " + error : link;
}

bool ReadSmallFile(const std::string &path, std::string *content, std::string *error)
{
    constexpr int64_t kMax = 64 << 20; // a map of a badly damaged unit is still far smaller
    os::File f;
    if (!f.OpenRead(path, error)) {
        return false;
    }
    const int64_t size = f.Size(error);
    if (size < 0) {
        return false;
    }
    if (size > kMax) {
        *error = "larger than a map file can be";
        return false;
    }
    content->assign(static_cast<size_t>(size), '\0');
    const int64_t n = f.ReadAt(0, content->data(), content->size(), error);
    if (n < 0) {
        return false;
    }
    content->resize(static_cast<size_t>(n));
    return true;
}

} // namespace kivctl
