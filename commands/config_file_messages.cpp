#include "commands/config_file_messages.h"

#include "store/atomic_file.h"
#include "store/config_file.h"
#include "support/number_text.h"

#include <cerrno>

namespace {

// Answers null for an error without wording of its own, which sends the caller to the numeric
// text; `access` matters only for EACCES.
const char* reasonText(int error, FileAccess access)
{
    switch (error) {
    case EACCES:
        return access == FileAccess::Read ? "没有读取权限" : "没有写入权限";
    case EPERM:
        return "文件被设为不可修改，或没有权限";
    case EROFS:
        return "所在的磁盘是只读的";
    case ENOSPC:
        return "磁盘空间不足";
    case EDQUOT:
        return "磁盘配额已用完";
    case EFBIG:
        return "文件超过了允许的大小";
    case EIO:
        return "磁盘读写出错";
    case EISDIR:
        return "那里是一个文件夹";
    case kNotARegularFile:
        return "那里不是普通文件";
    case ENOENT:
        return "所在的文件夹不存在";
    case ENOTDIR:
        return "路径中有一项不是文件夹";
    case ELOOP:
        return "符号链接太多或绕成了圈";
    case ENAMETOOLONG:
        return "路径太长";
    case EMFILE:
    case ENFILE:
        return "打开的文件太多";
    case ENOMEM:
        return "内存不足";
    case EBUSY:
    case ETXTBSY:
        return "文件正被占用";
    default:
        return nullptr;
    }
}

} // namespace

GbkText fileFailureReason(int error, FileAccess access)
{
    if (const char* text = reasonText(error, access))
        return gbk(text);
    // An unlisted error 22 reads "系统错误22", so the number still reaches the user.
    return gbk("系统错误") + textFromInt(error);
}

GbkText unreadableFileReason(int readError)
{
    return gbk("无法读取（") + fileFailureReason(readError, FileAccess::Read) + gbk("）");
}

// The bound appears twice: as the limit exceeded and as how many mappings were taken from the
// front.
GbkText fileBeyondBoundReason(std::int32_t storedCount)
{
    return gbk("中有") + textFromInt(storedCount) + gbk("个映射，超过上限") + textFromInt(kMaxMappingCount)
        + gbk("个，只读入了前") + textFromInt(kMaxMappingCount) + gbk("个");
}

GbkText fileKeptMessage(const GbkText& reason)
{
    return gbk("配置文件PortMap.ini") + reason + gbk("，本次运行不会修改它。");
}

GbkText keptFileRefusalMessage(const GbkText& reason)
{
    return gbk("配置文件PortMap.ini") + reason + gbk("，本次运行不会修改它，这次修改没有生效。");
}

GbkText saveFailedMessage(int error, FileAccess access, const std::string& path)
{
    const GbkText reason = gbk("（") + fileFailureReason(error, access) + gbk("）");
    const GbkText file = gbk("配置文件") + gbkFromUtf8(path);
    if (access == FileAccess::Read)
        return gbk("无法读取") + file + reason + gbk("，这次修改没有保存，也没有生效。");
    return gbk("无法保存") + file + reason + gbk("，这次修改没有生效。");
}

GbkText mappingBoundMessage()
{
    return gbk("映射已达上限") + textFromInt(kMaxMappingCount) + gbk("个，不能再增加。");
}
