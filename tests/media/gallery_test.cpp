// The gallery file, the works folder, uploads and reading works back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "app/commands.hpp"
#include "attach/image.hpp"
#include "imagegen/gallery.hpp"
#include "imagegen/works_dir.hpp"
#include "media/media_commands.hpp"
#include "media_env.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "support/child.hpp"
#include "support/test_app.hpp"
#include "tools/confine.hpp"

namespace sx {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

// Makes the missing parent folders and replaces what the file held. The stream is a temporary, so
// it is flushed and closed when the statement ends, and a read on the next line sees the whole
// text.
void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Sets neither kind, frames, fps nor negative_prompt, which keep the defaults of ImageRecord. Many
// records may share one path here, so the seed is what tells them apart when a test checks order.
ImageRecord rec(const std::string& path, std::int64_t seed = 1) {
  ImageRecord r;
  r.path = path;
  r.prompt = "cat";
  r.model = "Model Q4";
  r.width = r.height = 512;
  r.steps = 20;
  r.cfg_scale = 1.2f;
  r.seed = seed;
  r.time = 1700000000000;
  r.secs = 3.5;
  return r;
}

// Goes through text so that the result is a plain J, whatever JSON type image_record_json returns;
// the tests can then erase keys and put it into a J array.
J rec_json(const std::string& path) { return J::parse(image_record_json(rec(path)).dump()); }

// Reads the file itself, past load_image_records and its filtering, so a test can tell what is
// stored from what is shown. The file must exist and hold whole JSON: the result of read_file is
// dereferenced unchecked, and parse throws on torn text.
J file_json() { return J::parse(*read_file(gallery_file())); }

TEST(Gallery, OneBadRecordOrATornFileLosesNothingElse) {
  test::MediaDirs d;
  put(d.works / "a.png", "A");
  put(d.works / "b.png", "B");
  J bad = rec_json((d.works / "b.png").string());
  // A record without its model is dropped, while the four keys erased from the minimal one below
  // may be absent and get defaults.
  bad.erase("model");
  J minimal = rec_json((d.works / "b.png").string());
  for (const char* k : {"kind", "frames", "fps", "negative_prompt"}) minimal.erase(k);
  // Four entries go in: a good record, one without a model, a minimal one and a bare number. Two
  // come out, in file order, so got[1] is the minimal one.
  put(gallery_file(), J::array({rec_json((d.works / "a.png").string()), bad, minimal, 7}).dump());
  auto got = load_image_records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, (d.works / "a.png").string());
  EXPECT_EQ(got[1].kind, "image");
  EXPECT_EQ(got[1].frames, 0u);
  EXPECT_EQ(got[1].negative_prompt, "");
  EXPECT_FLOAT_EQ(got[0].cfg_scale, 1.2f);
  // The text in the file came from image_record_json through rec_json. A float 1.2f merely widened
  // to double would print as 1.2000000476837158, so the short form shows that the value is rounded
  // before it is written.
  EXPECT_EQ(file_json()[0]["cfg_scale"].dump(), "1.2");

  // A torn file is set aside before the next save replaces it.
  std::string torn = file_json().dump().substr(0, 120);
  // The first 120 characters of the array lack its closing bracket, so nothing in them parses as a
  // whole. Loading then gives an empty list instead of an error.
  put(gallery_file(), torn);
  EXPECT_TRUE(load_image_records().empty());
  // The update starts from the empty list a torn file gives, hence one record afterwards. The .bad
  // file must hold the torn text byte for byte, as it is all that is left of the earlier records.
  update_image_records([&](auto& all) { all.insert(all.begin(), rec((d.works / "b.png").string())); });
  EXPECT_EQ(file_json().size(), 1u);
  EXPECT_EQ(*read_file(fs::path(gallery_file().string() + ".bad")), torn);
}

TEST(Gallery, KeepsTheNewestThousandAndWritesCompactly) {
  test::MediaDirs d;
  put(d.works / "x.png", "X");
  std::vector<ImageRecord> many;
  // The list runs from newest to oldest, as new works are inserted at the front. Seeds 0 to 1004
  // go in; the cut takes the last five, so 0 to 999 remain.
  for (int i = 0; i < 1005; ++i) many.push_back(rec((d.works / "x.png").string(), i));
  save_image_records(many);
  auto text = *read_file(gallery_file());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = load_image_records();
  ASSERT_EQ(back.size(), 1000u);
  EXPECT_EQ(back.front().seed, 0);
  EXPECT_EQ(back.back().seed, 999);
  // The path comes first because the writer keeps its own field order. A plain nlohmann::json
  // object sorts its keys and would start with cfg_scale.
  EXPECT_EQ(text.rfind("[{\"path\":", 0), 0u);
}

TEST(Gallery, MissingFilesHiddenAndPrunedOnlyWhenTheirFolderIsThere) {
  test::MediaDirs d;
  put(d.works / "here.png", "H");
  std::string gone = (d.works / "gone.png").string();                  // deleted by hand
  // The folder "usb" does not exist yet, which is the only difference from gone.png: that file is
  // missing from a folder that is there.
  std::string unmounted = (d.tmp / "usb" / "Sarvenix_1.png").string();  // drive not plugged in
  save_image_records({rec((d.works / "here.png").string()), rec(gone), rec(unmounted)});
  auto shown = load_image_records();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(file_json().size(), 3u);  // loading alone changes nothing
  // A change that does nothing still runs the whole load, prune and save. It drops gone.png, whose
  // folder exists, and keeps the record on the absent drive, so three records become two.
  update_image_records([](auto&) {});
  auto kept = file_json();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1]["path"], unmounted);
  // The drive comes back: the work shows again.
  put(unmounted, "U");
  EXPECT_EQ(load_image_records().size(), 2u);
}

TEST(Gallery, ConcurrentSavesLoseNoRecord) {
  test::MediaDirs d;
  put(d.works / "x.png", "X");
  std::vector<std::thread> ts;
  // Eight threads add 25 records each, 200 in all and well below the limit of 1000, so a lower
  // count can only mean a lost update. Each call must hold others off from its read to its write;
  // otherwise two threads would start from the same list and the later save would drop the other's
  // record.
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        update_image_records([&](auto& all) { all.insert(all.begin(), rec((d.works / "x.png").string(), t * 100 + i)); });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(load_image_records().size(), 200u);
}

// The gallery is replaced, never rewritten in place: a reader holding the
// old file (here a second link to it) keeps it whole, and a save that fails
// half-way (the file size limit reached while writing) leaves the old file
// as it was.
TEST(Gallery, SavingReplacesTheFileAndAFailedSaveLeavesTheOldOne) {
  test::MediaDirs d;
  put(d.works / "x.png", "X");
  const std::string x = (d.works / "x.png").string();
  save_image_records({rec(x, 1)});
  const std::string old = *read_file(gallery_file());
  const fs::path link = gallery_file().parent_path() / "old-link";
  // The hard link must be made before the update. It names the same inode as the gallery, so a
  // rewrite in place would show through it, while a replacement leaves it with the old text.
  ASSERT_EQ(::link(gallery_file().c_str(), link.c_str()), 0);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(gallery_file().c_str(), &before), 0);
  update_image_records([&](auto& all) { all.insert(all.begin(), rec(x, 2)); });
  EXPECT_EQ(file_json().size(), 2u);
  EXPECT_EQ(*read_file(link), old);
  ASSERT_EQ(::stat(gallery_file().c_str(), &after), 0);
  // The link keeps the old inode in use, so its number cannot be given to the new file and the
  // comparison is reliable.
  EXPECT_NE(after.st_ino, before.st_ino);

  const std::string two = *read_file(gallery_file());
  std::vector<ImageRecord> many;
  // Five hundred records take far more than 4096 bytes, so the save is sure to reach the limit set
  // below.
  for (int i = 0; i < 500; ++i) many.push_back(rec(x, i));
  // The size limit and the ignored signal hold for a whole process, and a lowered hard limit
  // cannot be raised again without privileges. Setting them in a child keeps them away from the
  // tests that follow.
  auto out = test::run_in_child([&] {
    // Writes past 4 KiB fail (EFBIG) instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return std::string("no limit");
    save_image_records(many);
    return std::string("ok");
  });
  ASSERT_TRUE(out);
  // "ok" means that the limit was set and that save_image_records returned after the failed write.
  // Without this check an unchanged gallery could also mean that the child never got as far as
  // saving.
  ASSERT_EQ(*out, "ok");
  EXPECT_EQ(*read_file(gallery_file()), two);
  EXPECT_EQ(load_image_records().size(), 2u);
}

TEST(WorksDir, UnwritableOverrideFallsBackToThePicturesFolder) {
  test::MediaDirs d;
  put(d.tmp / "afile", "x");
  // A path below a regular file cannot be created even by root, so this also holds where
  // permission bits would not stop the write.
  set_works_dir_override((d.tmp / "afile" / "works").string());  // cannot be created
  EXPECT_EQ(works_dir(), d.pictures / "Sarvenix");
  // Trying whether a folder can be written must leave no probe file behind, neither in the refused
  // place nor in any other folder under the temporary one.
  for (auto& e : fs::recursive_directory_iterator(d.tmp.path()))
    EXPECT_NE(e.path().filename(), ".sarvenix_write_test") << e.path();
  // The works folder itself: the override when it can be written.
  set_works_dir_override(d.works.string());
  EXPECT_EQ(works_dir(), d.works);
}

TEST(WorksDir, NewWorkNeverReplacesAnExistingOne) {
  test::MediaDirs d;
  // All six threads ask for the same name at once, each with a letter of its own from 'a' to 'f'.
  // The letter shows later whose work is in which file.
  fs::create_directories(d.works);
  std::vector<std::thread> ts;
  std::mutex mu;
  std::vector<fs::path> got;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] {
      auto p = write_new_work(d.works, "Sarvenix_5_1", "png", std::string(1, char('a' + i)));
      // ASSERT returns only from this thread's lambda, so a failed write adds no path and the
      // counts below fail as well.
      ASSERT_TRUE(p) << p.error();
      std::lock_guard lk(mu);
      got.push_back(*p);
    });
  for (auto& t : ts) t.join();
  std::set<std::string> contents;
  for (auto& p : got) contents.insert(*read_file(p));
  // Had two threads been given the same path, or one overwritten another's file, two of the paths
  // would read back the same letter and the set would be smaller than six.
  EXPECT_EQ(contents.size(), 6u);
  EXPECT_TRUE(fs::exists(d.works / "Sarvenix_5_1.png"));
  EXPECT_TRUE(fs::exists(d.works / "Sarvenix_5_1-2.png"));
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(d.works)) files += e.is_regular_file();
  EXPECT_EQ(files, 6u);  // no temporary file left
}

TEST(DeleteImage, OnlyFilesInsideTheWorksFolderAreDeleted) {
  test::MediaDirs d;
  // The sibling is there for the comparison of folders: "works2" would pass a plain text prefix
  // test against a folder named "works", but it is another folder.
  fs::path in = d.works / "in.png", sibling = d.tmp / "works2" / "s.png", out = d.tmp / "out.png";
  for (auto& p : {in, sibling, out}) put(p, "P");
  save_image_records({rec(in.string()), rec(sibling.string()), rec(out.string())});
  for (auto& p : {in, sibling, out}) delete_work(p.string());
  EXPECT_FALSE(fs::exists(in));
  EXPECT_TRUE(fs::exists(sibling));
  EXPECT_TRUE(fs::exists(out));
  // All three records are gone although two of the files stay: the folder check guards the file on
  // disk, not the entry in the gallery.
  EXPECT_TRUE(file_json().empty());
  // Dots are resolved before the comparison, so works/a/../b.png counts as works/b.png even though
  // "a" does not exist, and works/../b.png counts as outside. The folder is not inside itself, so
  // it can never be deleted as a work.
  EXPECT_TRUE(inside_dir(d.works / "a" / ".." / "b.png", d.works));
  EXPECT_FALSE(inside_dir(d.works / ".." / "b.png", d.works));
  EXPECT_FALSE(inside_dir(d.works, d.works));
  // A works folder set with a trailing slash holds its files all the same.
  fs::path slash = d.works.string() + "/";
  // A path with a trailing slash ends in an empty component when it is walked part by part, and no
  // file below the folder has a matching one. The slash has to be dropped before comparing.
  EXPECT_TRUE(inside_dir(d.works / "b.png", slash));
  EXPECT_FALSE(inside_dir(d.tmp / "b.png", slash));
  set_works_dir_override(slash.string());
  put(in, "P");
  save_image_records({rec(in.string())});
  delete_work(in.string());
  EXPECT_FALSE(fs::exists(in));
  // A path in no record still rewrites the gallery.
  fs::remove(gallery_file());
  delete_work("/nowhere.png");
  EXPECT_TRUE(fs::exists(gallery_file()));
}

TEST(ReadImage, MediaTypeFollowsTheName) {
  test::TempDir t;
  struct Case { const char* name; const char* type; };
  // The extension is matched without regard to case, and an unknown or absent one counts as PNG.
  // The bytes are "hi" in each case, which is no picture, so the type can only come from the name;
  // aGk= is "hi" in base64.
  for (auto c : {Case{"a.JPG", "image/jpeg"}, Case{"a.jpeg", "image/jpeg"}, Case{"a.webp", "image/webp"},
                 Case{"a.webm", "video/webm"}, Case{"a.bmp", "image/png"}, Case{"noext", "image/png"}}) [&] {
    SCOPED_TRACE(c.name);
    put(t / c.name, "hi");
    auto r = read_image_data_url((t / c.name).string());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string("data:") + c.type + ";base64,aGk=") << c.name;
  }();
  auto miss = read_image_data_url((t / "missing.png").string());
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().rfind("读取图片失败：", 0), 0u);
  EXPECT_GT(miss.error().size(), std::string("读取图片失败：").size());
}

CmdResult call_media(App& app, const std::string& name, Json args) {
  // The table is filled once, on the first call, and shared by later ones.
  static const CommandTable table = [] {
    CommandTable t;
    register_media_commands(t);
    return t;
  }();
  // The promise is shared because std::promise can only be moved, while the callback holding it
  // may be copied and may answer after the dispatcher has returned. The command must answer once:
  // a second set_value would throw.
  auto prom = std::make_shared<std::promise<CmdResult>>();
  bool known = command_dispatcher(app, table, {name, std::move(args), {}, [prom](CmdResult r) {
                                                 prom->set_value(std::move(r));
                                               }});
  EXPECT_TRUE(known) << name;
  auto f = prom->get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return f.get();
}

// The Agent's reference picture is read natively as its file tools read:
// below "full" only inside its work folder, also when a link on the way
// leads out. The app's own pictures (no work folder given) are read as before.
TEST(ReadImage, AgentReferencesStayInsideTheWorkFolder) {
  test::TestApp t;
  test::TempDir d;
  const std::string ws = (d / "ws").string();
  put(d / "ws/in.png", "IN");
  put(d / "outside/secret.png", "OUT");
  // One link leads to a file and the other to a folder, so a check of the last path component
  // alone would miss the second.
  fs::create_symlink(d / "outside/secret.png", d / "ws/link.png");
  fs::create_symlink(d / "outside", d / "ws/dir");
  // The two files differ in content, so the data URL proves which one was read.
  const std::string in = "data:image/png;base64,SU4=";   // "IN"
  const std::string out = "data:image/png;base64,T1VU";  // "OUT"
  const std::string secret = (d / "outside/secret.png").string();
  const std::string refused = "读取图片失败：" + outside_refusal(ToolLevel::Ws);
  // Without a level the link is refused just as under "ws", so leaving the level out never widens
  // access. Only "full", or no work folder at all, reads the outside file.
  struct Case {
    Json args;
    std::optional<std::string> want;  // the data URL, or nothing for the refusal
  } cases[] = {
      {{{"path", ws + "/in.png"}, {"ws", ws}, {"level", "ws"}}, in},
      {{{"path", ws + "/in.png"}, {"ws", ws}, {"level", "read"}}, in},
      {{{"path", secret}, {"ws", ws}, {"level", "ws"}}, std::nullopt},
      {{{"path", ws + "/link.png"}, {"ws", ws}}, std::nullopt},
      {{{"path", ws + "/dir/secret.png"}, {"ws", ws}, {"level", "ws"}}, std::nullopt},
      {{{"path", ws + "/../outside/secret.png"}, {"ws", ws}, {"level", "read"}}, std::nullopt},
      {{{"path", secret}, {"ws", ws}, {"level", "full"}}, out},
      {{{"path", ws + "/link.png"}, {"ws", ws}, {"level", "full"}}, out},
      {{{"path", secret}}, out},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.args.dump());
    auto r = call_media(t.app, "read_image", c.args);
    if (c.want) {
      ASSERT_TRUE(r) << c.args.dump() << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.args.dump();
    } else {
      ASSERT_FALSE(r) << c.args.dump();
      // The wording of the refusal depends on the level, and either form is accepted here. Other
      // errors, such as a missing file, do not pass, so a broken setup cannot look like a refusal.
      EXPECT_TRUE(r.error() == refused || r.error() == "读取图片失败：" + outside_refusal(ToolLevel::Read))
          << c.args.dump() << ": " << r.error();
    }
  }();
}

// The gallery's cards are drawn from small JPEGs, not from the whole file.
TEST(ImageThumb, ASmallJpegOfThePictureThatFollowsTheFile) {
  test::MediaDirs d;
  test::TestApp t;
  auto picture = [](std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    Image img = Image::make(w, h, 3, SampleType::U8);
    std::fill(img.u8.begin(), img.u8.end(), v);
    return *encode_jpeg_q85(img);
  };
  // Decodes the thumbnail again instead of trusting a reported size, and checks on the way that
  // the data URL is a JPEG.
  auto size_of = [](const std::string& url) {
    const std::string head = "data:image/jpeg;base64,";
    EXPECT_EQ(url.rfind(head, 0), 0u) << url.substr(0, 40);
    auto bytes = base64_decode(url.substr(head.size()));
    EXPECT_TRUE(bytes);
    auto img = decode_image(*bytes);
    EXPECT_TRUE(img) << img.error();
    return std::pair{img->width, img->height};
  };
  fs::path p = works_dir() / "Sarvenix_1_1.jpg";
  put(p, picture(1600, 800, 200));
  auto r = call_media(t.app, "image_thumb", {{"path", p.string()}});
  ASSERT_TRUE(r) << r.error();
  // The longer side becomes 320 and the other follows in proportion: 1600x800 is divided by five
  // to 320x160.
  EXPECT_EQ(size_of(r->get<std::string>()), (std::pair<std::uint32_t, std::uint32_t>{320, 160}));
  // Base64 turns three bytes into four characters, so the right side is about the length the whole
  // file would have as a data URL.
  EXPECT_LT(r->get<std::string>().size(), fs::file_size(p) * 4 / 3);

  // The same path with another picture gives that picture's thumbnail.
  put(p, picture(300, 600, 10));
  // The second picture is upright, 300x600, and gives 160x320. A thumbnail remembered by path
  // alone would still be 320x160.
  auto again = call_media(t.app, "image_thumb", {{"path", p.string()}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(size_of(again->get<std::string>()), (std::pair<std::uint32_t, std::uint32_t>{160, 320}));

  put(works_dir() / "broken.png", "not a picture");
  auto bad = call_media(t.app, "image_thumb", {{"path", (works_dir() / "broken.png").string()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("读取图片失败：", 0), 0u) << bad.error();
}

// The page loads a card's picture by an address that names a path: only a
// picture that lies in the works folder, once links are followed, is served;
// a path that leaves it in any spelling is refused.
TEST(WorkCard, OnlyPicturesOfTheWorksFolder) {
  test::MediaDirs d;
  Image img = Image::make(900, 300, 3, SampleType::U8);
  std::fill(img.u8.begin(), img.u8.end(), 90);
  const std::string jpeg = *encode_jpeg_q85(img);
  const fs::path works = works_dir();
  put(works / "Sarvenix_1_1.jpg", jpeg);
  put(works / "uploads" / "upload_1.png", jpeg);  // named .png, made from JPEG bytes: decoded by content
  put(works / "broken.webp", "not a picture");
  put(works / "notes.txt", "secret");
  put(d.home / "outside.jpg", jpeg);
  put(d.tmp / "works2" / "sibling.jpg", jpeg);
  fs::create_symlink(d.home / "outside.jpg", works / "link_out.jpg");
  fs::create_symlink(d.home, works / "home_link");
  // A folder whose name ends like a picture's, so the extension alone must not be enough to be
  // served.
  fs::create_directories(works / "dir.png");

  struct Case {
    std::string path;
    bool served;
  };
  // Refused besides the paths that lead out: a text file, a folder, a missing file, a relative
  // name and an empty one. The last case hides ".txt" behind a NUL byte; a C file call would stop
  // at that byte and open the real picture, so the path has to be refused as a whole.
  const std::vector<Case> cases = {
      {(works / "Sarvenix_1_1.jpg").string(), true},
      {(works / "uploads" / "upload_1.png").string(), true},
      {(works / "uploads" / ".." / "Sarvenix_1_1.jpg").string(), true},
      {(works / "broken.webp").string(), true},  // drawn whole when no small one can be made
      {(works / "notes.txt").string(), false},
      {(works / ".." / "home" / "outside.jpg").string(), false},
      {(d.home / "outside.jpg").string(), false},
      {(d.tmp / "works2" / "sibling.jpg").string(), false},
      {(works / "link_out.jpg").string(), false},
      {(works / "home_link" / "outside.jpg").string(), false},
      {(works / "dir.png").string(), false},
      {(works / "missing.png").string(), false},
      {"Sarvenix_1_1.jpg", false},
      {"", false},
      {works.string(), false},
      {"/etc/passwd", false},
      {(works / "Sarvenix_1_1.jpg").string() + std::string(1, '\0') + ".txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = work_card_picture(c.path);
    EXPECT_EQ(r.has_value(), c.served) << (r ? r->mime : r.error());
    // The path check alone must give the same verdict as loading the picture, for each of the
    // cases.
    EXPECT_EQ(work_card_path(c.path).has_value(), c.served);
  }
  // A small JPEG of the picture, the whole file when none can be made.
  auto card = work_card_picture((works / "Sarvenix_1_1.jpg").string());
  // The 900x300 picture is scaled to a width of 320, its longer side.
  ASSERT_TRUE(card);
  EXPECT_EQ(card->mime, "image/jpeg");
  auto small = decode_image(card->bytes);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->width, 320u);
  auto whole = work_card_picture((works / "broken.webp").string());
  ASSERT_TRUE(whole);
  // These bytes cannot be decoded, so the type follows from the extension .webp.
  EXPECT_EQ(whole->mime, "image/webp");
  EXPECT_EQ(whole->bytes, "not a picture");
}

TEST(SaveUpload, ExtensionFromTheHeadAndStrictBase64) {
  test::MediaDirs d;
  struct Case { std::string data; std::optional<std::string> ext; };
  // GIF and bare base64 without a head fall back to png, and a line break at the end is accepted.
  // The last case uses '-' and '_' from the URL-safe alphabet, which the strict decoder refuses.
  const Case cases[] = {
      {"data:image/jpeg;base64,aGk=", "jpg"}, {"data:image/webp;base64,aGk=", "webp"},
      {"data:image/png;base64,aGk=", "png"},  {"data:image/gif;base64,aGk=", "png"},
      {"aGk=", "png"},                        {"data:image/png;base64,aGk=\n", "png"},
      {"data:image/png;base64,-_8=", std::nullopt},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE("case " + std::to_string(&c - std::data(cases)));
    auto r = save_upload(c.data);
    if (!c.ext) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind("图片数据损坏：", 0), 0u);
      return;
    }
    ASSERT_TRUE(r) << r.error();
    fs::path p(*r);
    EXPECT_EQ(p.parent_path(), d.works / "uploads");
    EXPECT_EQ(p.extension().string(), "." + *c.ext);
    EXPECT_EQ(*read_file(p), "hi");
  }();
  // Six uploads within a few milliseconds: every one kept.
  std::size_t n = 0;
  // Seven cases less the refused one make six files. Two uploads given the same name would leave
  // fewer, even though each had reported success.
  for (auto& e : fs::directory_iterator(d.works / "uploads")) n += e.path().filename().string().rfind("upload_", 0) == 0;
  EXPECT_EQ(n, 6u);

  put(d.tmp / "afile", "x");
  // The folder used so far already has a real "uploads" in it from the cases above. Pointing the
  // override at a regular file makes works_dir() choose another folder, where that name can be
  // taken by a file.
  set_works_dir_override((d.tmp / "afile").string());
  // Every candidate but the last is fine here; make "uploads" impossible in
  // the one chosen by putting a file in its place.
  put(works_dir() / "uploads", "not a folder");
  auto r = save_upload("aGk=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("创建文件夹失败：", 0), 0u);
}

TEST(PickImages, ChosenLocalPathsOrNothing) {
  test::TestApp t;
  std::stop_source stop;
  // No files are set for the dialog yet. Choosing nothing is a success with an empty array, not an
  // error.
  auto none = pick_image_list(t.app, stop.get_token());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, OJson::array());
  t.dialogs.next_files = {"/p/a.png", "/p/b.JPG", "/p/c.webp"};
  auto three = pick_image_list(t.app, stop.get_token());
  ASSERT_TRUE(three);
  // The paths come back in the order chosen and unchanged, with .JPG still in capitals.
  EXPECT_EQ(three->dump(), R"(["/p/a.png","/p/b.JPG","/p/c.webp"])");
}

}  // namespace
}  // namespace sx
