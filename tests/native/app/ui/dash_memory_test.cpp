// The saved-game manager on a temporary hard-disk tree: titles with their names, order and block sizes,
// metadata reading, export and import by full folder names, deletion, and hostile names and planted links.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "native/app/ui/dash_memory.h"

namespace {

// A temporary disk tree that the manager is pointed at for the length of one test. The manager's
// folders are global state, so two Trees must not be alive at once. The exports folder is named
// but not created, which leaves that to the first export.
struct Tree {
    std::string root, udata, exports, outside;
    Tree()
    {
        char tmpl[] = "/tmp/dash_mem_XXXXXX";
        root = mkdtemp(tmpl);
        udata = root + "/hdd/Partition1/UDATA";
        exports = root + "/exports";
        outside = root + "/outside";
        system(("mkdir -p '" + udata + "' '" + outside + "'").c_str());
        // Lies outside both managed folders as the target for links. Its 100000 bytes make it
        // obvious when a link is followed in a size count or written through.
        put(outside + "/precious", std::string(100000, 'p'));
        dash_mem_reset(udata.c_str(), exports.c_str());
    }
    ~Tree()
    {
        dash_mem_reset("", "");
        system(("rm -rf '" + root + "'").c_str());
    }
    static void put(const std::string &path, const std::string &data)
    {
        // The inner single quotes and outer double quotes carry spaces and even a newline inside a
        // folder name through the shell; a single quote in the path would break the command.
        system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
        std::ofstream(path, std::ios::binary) << data;
    }
    // A metadata file in UTF-16 little-endian, with or without the byte-order mark.
    static void meta(const std::string &path, const std::string &text, bool bom = true)
    {
        // With the mark, "A" becomes the bytes FF FE 41 00. The high byte is always zero, so the
        // text passed in must be plain ASCII.
        std::string out = bom ? std::string("\xFF\xFE", 2) : "";
        for (char c : text)
            out += std::string{c, '\0'};
        put(path, out);
    }
};

// Finds a save by its whole folder name and returns its index, or -1. Indexes go stale when the
// list is reloaded, so the tests look the save up again after a change instead of keeping a
// number.
int find_save(const char *folder)
{
    for (int i = 0; i < dash_mem_save_count(); i++)
        if (!strcmp(dash_mem_save(i)->folder, folder))
            return i;
    return -1;
}

// Uses lstat, so a link counts as existing by itself, even if its target is gone.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(DashMemory, MetadataValueWithOrWithoutMarkAndAcrossLineEnds)
{
    Tree t;
    const std::string f = t.root + "/m.xbx";
    // The key has to match whole and at the start of a line: TitleNameX doesn't answer for
    // TitleName, nor do "[Name=x]" and "Names=y" for Name. A value ends at \r, at \n or at the end
    // of the file.
    const struct { const char *text; bool bom; const char *key; const char *want; } cases[] = {
        {"TitleName=Alpha\r\n", true, "TitleName", "Alpha"},
        {"TitleName=Alpha\r\n", false, "TitleName", "Alpha"},
        {"[Default]\r\n\r\nTitleNameX=no\nTitleName=Beta", true, "TitleName", "Beta"},
        {"Name=Save one\rOther=x", true, "Name", "Save one"},
        {"[Name=x]\nNames=y\n", true, "Name", nullptr},
    };
    for (const auto &c : cases) {
        Tree::meta(f, c.text, c.bom);
        char out[128] = "";
        EXPECT_EQ(dash_mem_meta_value(f.c_str(), c.key, out), c.want != nullptr) << c.text;
        if (c.want) {
            EXPECT_STREQ(out, c.want) << c.text;
        }
    }
    // A value too long for the buffer is cut, not refused: of 300 characters 127 are kept, which
    // with the terminator fill the 128 bytes.
    Tree::meta(f, "Name=" + std::string(300, 'n'));
    char out[128];
    ASSERT_TRUE(dash_mem_meta_value(f.c_str(), "Name", out));
    EXPECT_EQ(strlen(out), 127u);
    EXPECT_FALSE(dash_mem_meta_value((t.root + "/missing.xbx").c_str(), "Name", out));
}

TEST(DashMemory, TitlesAreEightHexDigitFoldersSortedByNameWithBlockSizes)
{
    Tree t;
    Tree::meta(t.udata + "/4D530004/TitleMeta.xbx", "TitleName=bravo\r\n", true);
    // Lower-case hex digits are accepted in a folder name too.
    Tree::meta(t.udata + "/4d530005/TitleMeta.xbx", "TitleName=Alpha\r\n", false);
    // "TitleName=bravo\r\n" is 17 units, 34 bytes, plus 2 for the mark, so the metadata takes 36
    // bytes. With this file the title comes to exactly 16384 bytes, the largest size that is still
    // one block.
    Tree::put(t.udata + "/4D530004/save/data", std::string(16384 - 36, 'x'));   // meta: mark + 17 units
    // One byte over a block, so it counts as two. Lacking metadata, the title is listed under its
    // folder name.
    Tree::put(t.udata + "/CAFEBABE/s/data", std::string(16385, 'x'));           // no metadata
    // Seven digits, nine digits, and eight characters that aren't hex.
    for (const char *bad : {"ABCDEF0/s/f", "ABCDEF012/s/f", "ZZZZZZZZ/s/f"})
        Tree::put(t.udata + "/" + bad, "x");
    Tree::put(t.udata + "/12345678", "a file, not a title");
    // The name would qualify, but the entry is a link and so isn't listed as a title.
    symlink(t.outside.c_str(), (t.udata + "/11111111").c_str());

    dash_mem_load_titles();
    ASSERT_EQ(dash_mem_title_count(), 3);
    // The order ignores case: by byte value "CAFEBABE" would come before "bravo".
    const char *names[] = {"Alpha", "bravo", "CAFEBABE"};
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(dash_mem_title(i)->name, names[i]);
    EXPECT_EQ(dash_mem_blocks(dash_mem_title(1)->size), 1);
    EXPECT_EQ(dash_mem_blocks(dash_mem_title(2)->size), 2);
    EXPECT_EQ(dash_mem_total_bytes(), 16384 + 16385 + (int64_t)dash_mem_title(0)->size);
    // Blocks of 16384 bytes, rounded up, with zero staying zero. The last pair, 2^40 bytes giving
    // 2^26 blocks, needs 64-bit arithmetic.
    for (const auto &b : {std::pair<int64_t, int64_t>{0, 0}, {1, 1}, {16384, 1}, {16385, 2}, {1ll << 40, 1ll << 26}})
        EXPECT_EQ(dash_mem_blocks(b.first), b.second);
    EXPECT_GT(dash_mem_title(2)->newest, 0);
}

TEST(DashMemory, ExportAndImportUseWholeFolderNames)
{
    Tree t;
    const std::string title = t.udata + "/4D530004";
    Tree::meta(title + "/TitleMeta.xbx", "TitleName=Game");
    Tree::put(title + "/TitleImage.xbx", "img");
    // Two saves whose names agree in their first 15 characters.
    const char *saves[] = {"Campaign slot number 1", "Campaign slot number 2"};
    for (const char *s : saves) {
        Tree::meta(title + "/" + s + "/SaveMeta.xbx", std::string("Name=") + s);
        // Each save's data is its own name, so mixing up the two similar folders would show when
        // the files are read back.
        Tree::put(title + "/" + s + "/sub/data", s);
    }
    dash_mem_load_titles();
    // The index refers to the list built by dash_mem_load_titles, which therefore has to run
    // first.
    ASSERT_TRUE(dash_mem_open_title(0));
    ASSERT_EQ(dash_mem_save_count(), 2);
    char dest[DASH_MEM_PATH];
    for (const char *s : saves) {
        ASSERT_EQ(dash_mem_copy_save(find_save(s), dest, sizeof dest), DASH_MEM_EXPORTED) << s;
        EXPECT_EQ(dest, t.exports + "/4D530004/" + s);
    }
    // Exporting a save also brings along the title's own metadata and image, and doesn't invent a
    // file the title lacks.
    EXPECT_TRUE(exists(t.exports + "/4D530004/TitleMeta.xbx"));
    EXPECT_TRUE(exists(t.exports + "/4D530004/TitleImage.xbx"));
    EXPECT_FALSE(exists(t.exports + "/4D530004/SaveImage.xbx"));
    dash_mem_load_saves();
    EXPECT_EQ(dash_mem_save_count(), 2);   // exported and still on the console: listed once

    for (const char *s : saves)
        ASSERT_TRUE(dash_mem_delete_save(find_save(s)));
    // Still two entries: the saves are gone from the title folder, but their exported copies are
    // now listed in their place.
    ASSERT_EQ(dash_mem_save_count(), 2);
    for (const char *s : saves) {
        int i = find_save(s);
        ASSERT_GE(i, 0) << s;
        const DashMemEntry *e = dash_mem_save(i);
        EXPECT_TRUE(e->exported);
        EXPECT_STREQ(e->name, s);
        char sub[64];
        dash_mem_subtitle(e, sub, sizeof sub);
        EXPECT_NE(strstr(sub, "  [exports]"), nullptr) << sub;
        EXPECT_FALSE(dash_mem_delete_save(i));   // exported entries are not deleted here
    }
    for (const char *s : saves) {
        // The same call copies in the other direction for an exported entry; the result code tells
        // which way it went.
        ASSERT_EQ(dash_mem_copy_save(find_save(s), dest, sizeof dest), DASH_MEM_IMPORTED) << s;
        std::ifstream in(title + "/" + s + "/sub/data");
        std::string back((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(back, s);
    }
    for (int i = 0; i < dash_mem_save_count(); i++)
        EXPECT_FALSE(dash_mem_save(i)->exported);
    // grep succeeds when it finds a match, so this expects that no .part file is left anywhere in
    // the tree after the copies.
    EXPECT_EQ(system(("find '" + t.root + "' -name '*.part' | grep -q .").c_str()) == 0, false);

    dash_mem_load_titles();
    ASSERT_TRUE(dash_mem_delete_title(0));
    EXPECT_EQ(dash_mem_title_count(), 0);
    EXPECT_FALSE(exists(title));
}

TEST(DashMemory, PlantedLinksAndHostileNamesAreNeitherFollowedNorListed)
{
    Tree t;
    const std::string title = t.udata + "/4D530004";
    const std::string save = title + "/Save";
    Tree::put(save + "/data", std::string(10, 'd'));
    symlink((t.outside + "/precious").c_str(), (save + "/link_to_file").c_str());
    symlink(t.outside.c_str(), (save + "/link_to_dir").c_str());
    // A line break in the folder name keeps this save off the list, and the linked folder below is
    // left out as well, which is why one save remains.
    Tree::put(title + "/bad\nname/data", "x");
    symlink(t.outside.c_str(), (title + "/Linked save").c_str());

    // Sizes count neither the linked file nor the linked folder.
    EXPECT_EQ(dash_mem_dir_bytes(save.c_str(), nullptr), 10);
    dash_mem_load_titles();
    ASSERT_TRUE(dash_mem_open_title(0));
    ASSERT_EQ(dash_mem_save_count(), 1);
    EXPECT_STREQ(dash_mem_save(0)->folder, "Save");

    // An export copies the real files and refuses the links (reported as a failed copy).
    char dest[DASH_MEM_PATH];
    // A failed export isn't rolled back: the real file stays in the export folder, so the test
    // clears that folder before trying again.
    EXPECT_EQ(dash_mem_copy_save(0, dest, sizeof dest), DASH_MEM_FAILED);
    EXPECT_TRUE(exists(t.exports + "/4D530004/Save/data"));
    EXPECT_FALSE(exists(t.exports + "/4D530004/Save/link_to_file"));
    EXPECT_FALSE(exists(t.exports + "/4D530004/Save/link_to_dir"));

    // A link planted where an exported title file goes is replaced, not written through.
    Tree::meta(title + "/TitleMeta.xbx", "TitleName=Game");
    system(("rm -rf '" + t.exports + "/4D530004/Save'").c_str());
    symlink((t.outside + "/precious").c_str(), (t.exports + "/4D530004/TitleMeta.xbx").c_str());
    // With the links gone from the save, the export can succeed, leaving the link at the
    // destination as the one thing under test.
    unlink((save + "/link_to_file").c_str());
    unlink((save + "/link_to_dir").c_str());
    EXPECT_EQ(dash_mem_copy_save(0, dest, sizeof dest), DASH_MEM_EXPORTED);
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report a regular file even if
    // it had not been replaced.
    ASSERT_EQ(lstat((t.exports + "/4D530004/TitleMeta.xbx").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(stat((t.outside + "/precious").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100000);

    // An export folder that is a link to elsewhere is refused.
    system(("rm -rf '" + t.exports + "/4D530004'").c_str());
    symlink(t.outside.c_str(), (t.exports + "/4D530004").c_str());
    EXPECT_EQ(dash_mem_copy_save(0, dest, sizeof dest), DASH_MEM_FAILED);
    EXPECT_FALSE(exists(t.outside + "/Save"));
    // unlink takes away the link alone and leaves the outside folder in place for the next step.
    unlink((t.exports + "/4D530004").c_str());

    // An import into a link planted under the save's name is refused.
    Tree::put(t.exports + "/4D530004/Elsewhere/data", "e");
    symlink(t.outside.c_str(), (title + "/Elsewhere").c_str());
    // The reload finds Elsewhere in the exports. The link of the same name in the title folder
    // doesn't count as a save, so the entry is marked exported and copying it means an import.
    dash_mem_load_saves();
    int i = find_save("Elsewhere");
    ASSERT_GE(i, 0);
    EXPECT_TRUE(dash_mem_save(i)->exported);
    EXPECT_EQ(dash_mem_copy_save(i, dest, sizeof dest), DASH_MEM_FAILED);
    EXPECT_FALSE(exists(t.outside + "/data"));

    // Deleting a save with links inside removes the links, never what they point at.
    symlink((t.outside + "/precious").c_str(), (save + "/link_to_file").c_str());
    symlink(t.outside.c_str(), (save + "/link_to_dir").c_str());
    ASSERT_TRUE(dash_mem_delete_save(find_save("Save")));
    EXPECT_FALSE(exists(save));
    EXPECT_TRUE(exists(t.outside + "/precious"));

    // Refused are the empty name, the two dot names, control characters and a slash; spaces and
    // parentheses are fine.
    for (const char *bad : {"", ".", "..", "a\nb", "a\rb", "tab\there", "a/b"})
        EXPECT_FALSE(dash_mem_name_ok(bad)) << bad;
    EXPECT_TRUE(dash_mem_name_ok("Campaign slot number 1 (autosave)"));
}

TEST(DashMemory, FoldersFollowTheHardDiskSetting)
{
    char udata[DASH_MEM_PATH], exports[DASH_MEM_PATH];
    // A null or empty disk setting falls back to hdd under the data folder. The single size
    // argument covers both buffers, so they must be equally large.
    dash_mem_folders(nullptr, "/d/", udata, exports, sizeof udata);
    EXPECT_STREQ(udata, "/d/hdd/Partition1/UDATA");
    EXPECT_STREQ(exports, "/d/exports");
    dash_mem_folders("", "/d/", udata, exports, sizeof udata);
    EXPECT_STREQ(udata, "/d/hdd/Partition1/UDATA");
    // A configured disk replaces the whole "/d/hdd" part, and the missing slash after it is
    // supplied.
    dash_mem_folders("/disk", "/d/", udata, exports, sizeof udata);
    EXPECT_STREQ(udata, "/disk/Partition1/UDATA");
}
