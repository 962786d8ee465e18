#include "base/vr_const.h"

namespace vr {

const std::vector<std::string> LunarMonthNames = {"一月", "二月", "三月", "四月", "五月",   "六月",
                                                  "七月", "八月", "九月", "十月", "十一月", "十二月"};
const std::vector<std::string> LunarDayNames = {
    "初一", "初二", "初三", "初四", "初五", "初六", "初七", "初八", "初九", "初十",
    "十一", "十二", "十三", "十四", "十五", "十六", "十七", "十八", "十九", "二十",
    "廿一", "廿二", "廿三", "廿四", "廿五", "廿六", "廿七", "廿八", "廿九", "三十"};

TStatusLamp StatusLamp(const std::string& word) {
    if (word == StatusRunning || word == StatusBusyJob)
        return {true, 5, ColorGreen};
    if (word == StatusIdle)
        return {true, 3, ColorGreen};
    if (word == StatusEnded)
        return {true, 3, ColorRed};
    return {};
}

const TOptionLists& OptionLists() {
    static const TOptionLists lists{{{rs_zip_option_7zip, ZipSevenZip}, {rs_zip_option_no_compress, ZipNone}},
                                    {{rs_vol_option_7zip_pack_and_vol, PackSevenZipVolumes},
                                     {rs_vol_option_one_mail_for_one_file, PackOneMailPerFile},
                                     {rs_vol_option_one_mail_for_all_file, PackAllFilesOneMail}},
                                    {{"450K", 460800},
                                     {"1M", 1048576},
                                     {"1.5M", 1572864},
                                     {"2M", 2097152},
                                     {"3M", 3145728},
                                     {"5M", 5242880},
                                     {"10M", 10485760},
                                     {"20M", 20971520},
                                     {"自动", VolumeSizeAuto}},
                                    {"",
                                     "发送:",
                                     "",
                                     "  1. 按 发送 按钮。",
                                     "  2. 填写接收地址、标题、内容，选择需要发送的文件和文件夹。",
                                     "  3. 选择文件打包分卷方式，填写发送地址、密码，按 发送 按钮。",
                                     "  4. 需要发送的文件会分拆成多个邮件放到发件箱中，顺序发送。",
                                     "  5. 按 开始发送 按钮, 顺序发送邮件。",
                                     "",
                                     "",
                                     "接收:",
                                     "",
                                     "  1. 按 接收 按钮。",
                                     "  2. 填写接收地址密码，登录邮件服务器。",
                                     "  3. 登录成功后,软件会列出邮件服务器上的文件夹和邮件列表。",
                                     "  4. 选择需要下载的邮件, 按 下载 按钮。",
                                     "  5. 需要下载的邮件会放入收件箱中。",
                                     "  6. 按 开始接收 按钮, 顺序下载邮件。",
                                     "  7. 在已下载页面, 按保存附件按钮, 按提示指定保存文件夹。",
                                     "  8. 软件会将附件保存到指定文件夹里。",
                                     "",
                                     ""}};
    return lists;
}

} // namespace vr
