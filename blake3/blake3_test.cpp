#include "blake3/blake3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "blake3/blake3_impl.hpp"

namespace {

using blake3::ByteView;
using blake3::Digest;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::string hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// Switches the compression back end for one scope.
class BackendScope {
 public:
  explicit BackendScope(std::string_view name) : saved_(blake3::implementation_name()) {
    EXPECT_TRUE(blake3::detail::use_backend(name));
  }
  ~BackendScope() { blake3::detail::use_backend(saved_); }

 private:
  std::string_view saved_;
};

std::vector<std::string_view> backend_names() {
  std::vector<std::string_view> names;
  for (const auto& b : blake3::detail::available_backends()) names.push_back(b.name);
  return names;
}

// The plain hash as computed by the b3sum command, or "" when it is missing.
std::string b3sum(ByteView data) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) return "";
  const auto path = std::filesystem::temp_directory_path() /
                    ("blake3_test_" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string out;
  if (FILE* p = ::popen(("b3sum --no-names '" + path.string() + "'").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Vector {
  std::size_t len;
  const char* hash;
  const char* keyed_hash;
  const char* derive_key;
};

// 131 bytes of extended output for input bytes i % 251.
const Vector kVectors[] = {
    {0,
         "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b"
         "7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b"
         "92e7393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e7636"
         "99a31c5363165421cce14d",
         "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26b18171a2f22a4b94"
         "822c701f107153dba24918c4bae4d2945c20ece13387627d3b73cbf97b797d5e59948c7ef788f543"
         "72df45e45e4293c7dc18c1d41144a9758be58960856be1eabbe22c2653190de560ca3b2ac4aa692a"
         "9210694254c371e851bc8f",
         "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfc"
         "f3e6842f13bddd573c098c3f17361f1f206b8cad9d088aa4a3f746752c6b0ce6a83b0da81d596492"
         "57cdf8eb3e9f7d4998e41021fac119deefb896224ac99f860011f73609e6e0e4540f93b273e56547"
         "dfd3aa1a035ba6689d89a0"},
    {1,
         "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20c"
         "db535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3"
         "b9776ef8325f8329886ba42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba13"
         "1e5f1351f3f1da786545e5",
         "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b6568c04906094130"
         "06fbd428eb3fd14e7756d90f73a4725fad147f7bf70fd61c4e0cf7074885e92b0e3f125978b41549"
         "86d4fb202a3f331a3fb6cf349a3a70e49990f98fe4289761c8602c4e6ab1138d31d3b62218078b2f"
         "3ba9a88e1d08d0dd4cea11",
         "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b9"
         "7c5477f535361caefca0b5d8c4746441c57617111933158950670f9aa8a05d791daae10ac683cbef"
         "8faf897c84e6114a59d2173c3f417023a35d6983f2c7dfa57e7fc559ad751dbfb9ffab39c2ef8c4a"
         "afebc9ae973a64f0c76551"},
    {1023,
         "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b0559"
         "2b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad3339c56778957d870eb9717b57ea3d9fb68"
         "d1b55127bba6a906a4a24bbd5acb2d123a37b28f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09"
         "b6522d9c8d822f2f28f485",
         "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e890316d2e6d8b8c2"
         "5b0a5b2180f94fb1a158ef508c3cde45e2966bd796a696d3e13efd86259d756387d9becf5c8bf1ce"
         "2192b87025152907b6d8cc33d17826d8b7b9bc97e38c3c85108ef09f013e01c229c20a83d9e8efac"
         "5b37470da28575fd755a10",
         "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea59c413264404661e9"
         "e4d955409dfe4ad3aa487871bcd454ed12abfe2c2b1eb7757588cf6cb18d2eccad49e018c0d0fec3"
         "23bec82bf1644c6325717d13ea712e6840d3e6e730d35553f59eff5377a9c350bcc1556694b924b8"
         "58f329c44ee64b884ef00d"},
    {1024,
         "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8"
         "505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c20"
         "75ab8ab204c0086bb22b7c93d465efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5c"
         "a170ba441427ed9afa684e",
         "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4a78bc838c72852d4"
         "f49c864acb7adafe2478e824afe51c8919d06168414c265f298a8094b1ad813a9b8614acabac321f"
         "24ce61c5a5346eb519520d38ecc43e89b5000236df0597243e4d2493fd626730e2ba17ac4d8824d0"
         "9d1a4a8f57b8227778e2de",
         "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a6896843027066c23b601d3ddfb39"
         "1e90d5c8eccdef4ae2a264bce9e612ba15e2bc9d654af1481b2e75dbabe615974f1070bba84d5685"
         "3265a34330b4766f8e75edd1f4a1650476c10802f22b64bd3919d246ba20a17558bc51c199efdec6"
         "7e80a227251808d8ce5bad"},
    {1025,
         "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155"
         "358a994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b"
         "3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595"
         "adb992ae68ff12800ab67a",
         "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69362396b77fdc0d26"
         "34a552970843722066c3c15902ae5097e00ff53f1e116f1cd5352720113a837ab2452cafbde4d540"
         "85d9cf5d21ca613071551b25d52e69d6c81123872b6f19cd3bc1333edf0c52b94de23ba772cf8263"
         "6cff4542540a7738d5b930",
         "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9"
         "066273ab6e2123bc835b408b067d88f96addb550d96b6852dad38e320b9d940f86db74d398c770f4"
         "62118b35d2724efa13da97194491d96dd37c3c09cbef665953f2ee85ec83d88b88d11547a6f911c8"
         "217cca46defa2751e7f3ad"},
    {2048,
         "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a60bf80001410ec"
         "9eea6698cd537939fad4749edd484cb541aced55cd9bf54764d063f23f6f1e32e12958ba5cfeb1bf"
         "618ad094266d4fc3c968c2088f677454c288c67ba0dba337b9d91c7e1ba586dc9a5bc2d5e90c14f5"
         "3a8863ac75655461cea8f9",
         "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd10173b961cd574288"
         "194b23ece278c330fbb8585485e74967f31352a8183aa782b2b22f26cdcadb61eed1a5bc144b8198"
         "fbb0c13abbf8e3192c145d0a5c21633b0ef86054f42809df823389ee40811a5910dcbd1018af31c3"
         "b43aa55201ed4edaac74fe",
         "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23e2c11a1ebffcea4d"
         "80447867b61badb1383d842d4e79645d48dd82ccba290769caa7af8eaa1bd78a2a5e6e94fbdab78d"
         "9c7b74e894879f6a515257ccf6f95056f4e25390f24f6b35ffbb74b766202569b1d797f2d4bd9d17"
         "524c720107f985f4ddc583"},
    {2049,
         "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d741034"
         "03822a2e0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962b5c2ec92f0c74eb5"
         "448d519713e09413719431c802f948dd5d90425a4ecdadece9eb178d80f26efccae630734dff6334"
         "0285adec2aed3b51073ad3",
         "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5f9a88abfefdfa1e0"
         "0b418971f2b39c64ca621e8eb37fceac57fd0c8fc8e117d43b81447be22d5d8186f8f5919ba6bcc6"
         "846bd7d50726c06d245672c2ad4f61702c646499ee1173daa061ffe15bf45a631e2946d616a4c345"
         "822f1151284712f76b2b0e",
         "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf27316d8e9e79081a80b"
         "046b60f6a263616f33ca464bd78d79fa18200d06c7fc9bffd808cc4755277a7d5e09da0f29ed150f"
         "6537ea9bed946227ff184cc66a72a5f8c1e4bd8b04e81cf40fe6dc4427ad5678311a61f4ffc39d19"
         "5589bdbc670f63ae70f4b6"},
    {3072,
         "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a3f6b0b978d6608"
         "335c09dc94ccf682f9951cdfc501bfe47b9c9189a6fc7b404d120258506341a6d802857322fbd20d"
         "3e5dae05b95c88793fa83db1cb08e7d8008d1599b6209d78336e24839724c191b2a52a80448306e0"
         "daa84a3fdb566661a37e11",
         "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df19177022f302d0529e4174"
         "cc507c463671217975e81dab02b8fdeb0d7ccc7568dd22574c783a76be215441b32e91b9a904be8e"
         "a81f7a0afd14bad8ee7c8efc305ace5d3dd61b996febe8da4f56ca0919359a7533216e2999fc87ff"
         "7d8f176fbecb3d6f34278b",
         "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b3604131bbd6e3ba5"
         "73b6dd682fa0a63e5b165d39fc43a625d00207607a2bfeb65ff1d29292152e26b298868e3b87be95"
         "d6458f6f2ce6118437b632415abe6ad522874bcd79e4030a5e7bad2efa90a7a7c67e93f0a18fb283"
         "69d0a9329ab5c24134ccb0"},
    {3073,
         "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd39a27ae3b79d68d89"
         "da9bf25bc27139ae65a324918a5f9b7828181e52cf373c84f35b639b7fccbb985b6f2fa56aea0c18"
         "f531203497b8bbd3a07ceb5926f1cab74d14bd66486d9a91eba99059a98bd1cd25876b2af5a76c3e"
         "9eed554ed72ea952b603bf",
         "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a96d6da3fe985054d"
         "3478865be9a092250839a697bbda74e279e8a9e69f0025e4cfddd6cfb434b1cd9543aaf97c635d1b"
         "451a4386041e4bb100f5e45407cbbc24fa53ea2de3536ccb329e4eb9466ec37093a42cf62b82903c"
         "696a93a50b702c80f3c3c5",
         "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081576288e552647a9d"
         "86481c2cae75c2dd4e7c5195fb9ada1ef50e9c5098c249d743929191441301c69e1f48505a4305ec"
         "1778450ee48b8e69dc23a25960fe33070ea549119599760a8a2d28aeca06b8c5e9ba58bc19e11fe5"
         "7b6ee98aa44b2a8e6b14a5"},
    {4096,
         "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e9690289e9409ddb1b99"
         "768eafe1623da896faf7e1114bebeadc1be30829b6f8af707d85c298f4f0ff4d9438aef948335612"
         "ae921e76d411c3a9111df62d27eaf871959ae0062b5492a0feb98ef3ed4af277f5395172dbe5c311"
         "918ea0074ce0036454f620",
         "befc660aea2f1718884cd8deb9902811d332f4fc4a38cf7c7300d597a081bfc0bbb64a36edb564e0"
         "1e4b4aaf3b060092a6b838bea44afebd2deb8298fa562b7b597c757b9df4c911c3ca462e2ac89e9a"
         "787357aaf74c3b56d5c07bc93ce899568a3eb17d9250c20f6c5f6c1e792ec9a2dcb715398d5a6ec6"
         "d5c54f586a00403a1af1de",
         "1e0d7f3db8c414c97c6307cbda6cd27ac3b030949da8e23be1a1a924ad2f25b9d78038f7b198596c"
         "6cc4a9ccf93223c08722d684f240ff6569075ed81591fd93f9fff1110b3a75bc67e426012e558895"
         "9cc5a4c192173a03c00731cf84544f65a2fb9378989f72e9694a6a394a8a30997c2e67f95a504e63"
         "1cd2c5f55246024761b245"},
    {4097,
         "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505f91b0b5600a112"
         "51652eacfa9497b31cd3c409ce2e45cfe6c0a016967316c426bd26f619eab5d70af9a418b845c608"
         "840390f361630bd497b1ab44019316357c61dbe091ce72fc16dc340ac3d6e009e050b3adac4b5b2c"
         "92e722cffdc46501531956",
         "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc606db4976cfdd266"
         "ae0abf667d9481831ff12e0caa268e7d3e57260c0824115a54ce595ccc897786d9dcbf495599cfd9"
         "0157186a46ec800a6763f1c59e36197e9939e900809f7077c102f888caaf864b253bc41eea812656"
         "d46742e4ea42769f89b83f",
         "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8a897f66a400fed91"
         "98fd61dd2d58d382458e64e100128075fc54b860934e8de2e84170734b06e1d212a117100820dbc4"
         "8292d148afa50567b8b84b1ec336ae10d40c8c975a624996e12de31abbe135d9d159375739c33379"
         "8a80c64ae895e51e22f3ad"},
    {5120,
         "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833acc61c8fdc114a20"
         "10ce8038c853e121e1544985133fccdd0a2d507e8e615e611e9a0ba4f47915f49e53d721816a9198"
         "e8b30f12d20ec3689989175f1bf7a300eee0d9321fad8da232ece6efb8e9fd81b42ad161f6b9550a"
         "069e66b11b40487a5f5059",
         "2c493e48e9b9bf31e0553a22b23503c0a3388f035cece68eb438d22fa1943e209b4dc9209cd80ce7"
         "c1f7c9a744658e7e288465717ae6e56d5463d4f80cdb2ef56495f6a4f5487f69749af0c34c2cdfa8"
         "57f3056bf8d807336a14d7b89bf62bef2fb54f9af6a546f818dc1e98b9e07f8a5834da50fa28fb58"
         "74af91bf06020d1bf0120e",
         "7a7acac8a02adcf3038d74cdd1d34527de8a0fcc0ee3399d1262397ce5817f6055d0cefd84d9d57f"
         "e792d65a278fd20384ac6c30fdb340092f1a74a92ace99c482b28f0fc0ef3b923e56ade20c6dba47"
         "e49227166251337d80a037e987ad3a7f728b5ab6dfafd6e2ab1bd583a95d9c895ba9c2422c24ea0f"
         "62961f0dca45cad47bfa0d"},
    {5121,
         "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff96adaab0613a6146"
         "cdaabe498c3a94e529d3fc1da2bd08edf54ed64d40dcd6777647eac51d8277d70219a9694334a68b"
         "c8f0f23e20b0ff70ada6f844542dfa32cd4204ca1846ef76d811cdb296f65e260227f477aa7aa008"
         "bac878f72257484f2b6c95",
         "6ccf1c34753e7a044db80798ecd0782a8f76f33563accaddbfbb2e0ea4b2d0240d07e63f13667a8d"
         "1490e5e04f13eb617aea16a8c8a5aaed1ef6fbde1b0515e3c81050b361af6ead126032998290b563"
         "e3caddeaebfab592e155f2e161fb7cba939092133f23f9e65245e58ec23457b78a2e8a125588aad6"
         "e07d7f11a85b88d375b72d",
         "b07f01e518e702f7ccb44a267e9e112d403a7b3f4883a47ffbed4b48339b3c341a0add0ac032ab5a"
         "aea1e4e5b004707ec5681ae0fcbe3796974c0b1cf31a194740c14519273eedaabec832e8a784b6e7"
         "cfc2c5952677e6c3f2c3914454082d7eb1ce1766ac7d75a4d3001fc89544dd46b5147382240d689b"
         "bbaefc359fb6ae30263165"},
    {6144,
         "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca2054d742022da6fdda4"
         "44ebc384b04a54c3ac5839b49da7d39f6d8a9db03deab32aade156c1c0311e9b3435cde0ddba0dce"
         "7b26a376cad121294b689193508dd63151603c6ddb866ad16c2ee41585d1633a2cea093bea714f4c"
         "5d6b903522045b20395c83",
         "3d6b6d21281d0ade5b2b016ae4034c5dec10ca7e475f90f76eac7138e9bc8f1dc35754060091dc5c"
         "af3efabe0603c60f45e415bb3407db67e6beb3d11cf8e4f7907561f05dace0c15807f4b5f389c841"
         "eb114d81a82c02a00b57206b1d11fa6e803486b048a5ce87105a686dee041207e095323dfe172df7"
         "3deb8c9532066d88f9da7e",
         "2a95beae63ddce523762355cf4b9c1d8f131465780a391286a5d01abb5683a1597099e3c6488aab6"
         "c48f3c15dbe1942d21dbcdc12115d19a8b8465fb54e9053323a9178e4275647f1a9927f6439e52b7"
         "031a0b465c861a3fc531527f7758b2b888cf2f20582e9e2c593709c0a44f9c6e0f8b963994882ea4"
         "168827823eef1f64169fef"},
    {6145,
         "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f18a2cfdd73c6e39d"
         "d75ce7c1c6e3ef238fd54465f053b25d21044ccb2093beb015015532b108313b5829c3621ce324b8"
         "e14229091b7c93f32db2e4e63126a377d2a63a3597997d4f1cba59309cb4af240ba70cebff9a23d5"
         "e3ff0cdae2cfd54e070022",
         "9ac301e9e39e45e3250a7e3b3df701aa0fb6889fbd80eeecf28dbc6300fbc539f3c184ca2f59780e"
         "27a576c1d1fb9772e99fd17881d02ac7dfd39675aca918453283ed8c3169085ef4a466b91c1649cc"
         "341dfdee60e32231fc34c9c4e0b9a2ba87ca8f372589c744c15fd6f985eec15e98136f25beeb4b13"
         "c4e43dc84abcc79cd4646c",
         "379bcc61d0051dd489f686c13de00d5b14c505245103dc040d9e4dd1facab8e5114493d029bdbd29"
         "5aaa744a59e31f35c7f52dba9c3642f773dd0b4262a9980a2aef811697e1305d37ba9d8b6d850ef0"
         "7fe41108993180cf779aeece363704c76483458603bbeeb693cffbbe5588d1f3535dcad888893e53"
         "d977424bb707201569a8d2"},
    {7168,
         "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a5707c321c8336179"
         "3b9af62a40f43b523df1c8633cecb4cd14d00bdc79c78fca5165b863893f6d38b02ff7236c5a9a8a"
         "d2dba87d24c547cab046c29fc5bc1ed142e1de4763613bb162a5a538e6ef05ed05199d751f9eb58d"
         "332791b8d73fb74e4fce95",
         "b42835e40e9d4a7f42ad8cc04f85a963a76e18198377ed84adddeaecacc6f3fca2f01d5277d69bb6"
         "81c70fa8d36094f73ec06e452c80d2ff2257ed82e7ba348400989a65ee8daa7094ae0933e3d2210a"
         "c6395c4af24f91c2b590ef87d7788d7066ea3eaebca4c08a4f14b9a27644f99084c3543711b64a07"
         "0b94f2c9d1d8a90d035d52",
         "11c37a112765370c94a51415d0d651190c288566e295d505defdad895dae223730d5a5175a388416"
         "93020669c7638f40b9bc1f9f39cf98bda7a5b54ae24218a800a2116b34665aa95d846d97ea988bfc"
         "b53dd9c055d588fa21ba78996776ea6c40bc428b53c62b5f3ccf200f647a5aae8067f0ea1976391f"
         "cc72af1945100e2a6dcb88"},
    {7169,
         "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e781798a8b20534be1ca9"
         "eb2ae2df3fae2ea60e48c6fb0b850b1385b5de0fe460dbe9d9f9b0d8db4435da75c601156df9d047"
         "f4ede008732eb17adc05d96180f8a73548522840779e6062d643b79478a6e8dbce68927f36ebf676"
         "ffa7d72d5f68f050b119c8",
         "ed9b1a922c046fdb3d423ae34e143b05ca1bf28b710432857bf738bcedbfa5113c9e28d72fcbfc02"
         "0814ce3f5d4fc867f01c8f5b6caf305b3ea8a8ba2da3ab69fabcb438f19ff11f5378ad4484d75c47"
         "8de425fb8e6ee809b54eec9bdb184315dc856617c09f5340451bf42fd3270a7b0b6566169f242e53"
         "3777604c118a6358250f54",
         "554b0a5efea9ef183f2f9b931b7497995d9eb26f5c5c6dad2b97d62fc5ac31d99b20652c016d88ba"
         "2a611bbd761668d5eda3e568e940faae24b0d9991c3bd25a65f770b89fdcadabcb3d1a9c1cb63e69"
         "721cacf1ae69fefdcef1e3ef41bc5312ccc17222199e47a26552c6adc460cf47a72319cb5039369d"
         "0060eaea59d6c65130f1dd"},
    {8192,
         "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a635fe51a27db045a56"
         "7c1ad51be5aa34c01c6651c4d9b5b5ac5d0fd58cf18dd61a47778566b797a8c67df7b1d60b97b192"
         "88d2d877bb2df417ace009dcb0241ca1257d62712b6a4043b4ff33f690d849da91ea3bf711ed583c"
         "b7b7a7da2839ba71309bbf",
         "dc9637c8845a770b4cbf76b8daec0eebf7dc2eac11498517f08d44c8fc00d58a4834464159dcbc12"
         "a0ba0c6d6eb41bac0ed6585cabfe0aca36a375e6c5480c22afdc40785c170f5a6b8a1107dbee2823"
         "18d00d915ac9ed1143ad40765ec120042ee121cd2baa36250c618adaf9e27260fda2f94dea8fb6f0"
         "8c04f8f10c78292aa46102",
         "ad01d7ae4ad059b0d33baa3c01319dcf8088094d0359e5fd45d6aeaa8b2d0c3d4c9e58958553513b"
         "67f84f8eac653aeeb02ae1d5672dcecf91cd9985a0e67f4501910ecba25555395427ccc7241d70dc"
         "21c190e2aadee875e5aae6bf1912837e53411dabf7a56cbf8e4fb780432b0d7fe6cec45024a0788c"
         "f5874616407757e9e6bef7"},
    {8193,
         "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be08935"
         "9ea1154b9a9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4"
         "b149f3ed15860f78b4e2ad04e158e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d1336"
         "53bb5709d1dbd55f4e1ff6",
         "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5f03228648fd983ae"
         "f045c2fa8290934b0866b615f585149587dda2299039965328835a2b18f1d63b7e300fc76ff260b5"
         "71839fe44876a4eae66cbac8c67694411ed7e09df51068a22c6e67d6d3dd2cca8ff12e3275384006"
         "c80f4db68023f24eebba57",
         "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f12f20a01d6d622edf"
         "3de026a4db4e4526225debb93c1237934d71c7340bb5916158cbdafe9ac3225476b6ab57a12357db"
         "3abbad7a26c6e66290e44034fb08a20a8d0ec264f309994d2810c49cfba6989d7abb095897459f54"
         "25adb48aba07c5fb3c83c0"},
    {16384,
         "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde49d764c270176e53e"
         "97bdffa58d549073f2c660be0e81293767ed4e4929f9ad34bbb39a529334c57c4a381ffd2a6d4bfd"
         "bf1482651b172aa883cc13408fa67758a3e47503f93f87720a3177325f7823251b85275f64636a8f"
         "1d599c2e49722f42e93893",
         "9e9fc4eb7cf081ea7c47d1807790ed211bfec56aa25bb7037784c13c4b707b0df9e601b101e4cf63"
         "a404dfe50f2e1865bb12edc8fca166579ce0c70dba5a5c0fc960ad6f3772183416a00bd29d4c6e65"
         "1ea7620bb100c9449858bf14e1ddc9ecd35725581ca5b9160de04060045993d972571c3e8f71e9d0"
         "496bfa744656861b169d65",
         "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e160dc0b1f09caa35f"
         "2f417b9ef309dfe5ebd67f4c9507995a531374d099cf8ae317542e885ec6f589378864d3ea98716b"
         "3bbb65ef4ab5e0ab5bb298a501f19a41ec19af84a5e6b428ecd813b1a47ed91c9657c3fba11c406b"
         "c316768b58f6802c9e9b57"},
    {31744,
         "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7"
         "b77304bd55fe73af663c02d3f52ea053ba43431ca5bab7bfea2f5e9d7121770d88f70ae9649ea713"
         "087d1914f7f312147e247f87eb2d4ffef0ac978bf7b6579d57d533355aa20b8b77b13fd09748728a"
         "5cc327a8ec470f4013226f",
         "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a4193a7258db2d9cd32a"
         "7a3ecfce46144114b15c2fcb68a618a976bd74515d47be08b628be420b5e830fade7c080e351a076"
         "fbc38641ad80c736c8a18fe3c66ce12f95c61c2462a9770d60d0f77115bbcd3782b593016a4e728d"
         "4c06cee4505cb0c08a42ec",
         "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e9759adeb797a3fbf"
         "771b1bcea30150a020e317982bf0d6e7d14dd9f064bc11025c25f31e81bd78a921db0174f03dd481"
         "d30e93fd8e90f8b2fee209f849f2d2a52f31719a490fb0ba7aea1e09814ee912eba111a9fde9d5c2"
         "74185f7bae8ba85d300a2b"},
    {102400,
         "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c"
         "3342b816941a26d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f355"
         "85a52e1ac70f69131c23d611ce11ee4ab1ec2c009012d236648e77be9295dd0426f29b764d65de58"
         "eb7d01dd42248204f45f8e",
         "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7f9dbdd3e1d81dcbc"
         "a3ba241bb18760f207710b751846faaeb9dff8262710999a59b2aa1aca298a032d94eacfadf1aa19"
         "2418eb54808db23b56e34213266aa08499a16b354f018fc4967d05f8b9d2ad87a7278337be9693fc"
         "638a3bfdbe314574ee6fc4",
         "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6d83a3e041bc3a48d"
         "f2879f4a0a3ed40e7c961c73eff740f3117a0504c2dff4786d44fb17f1549eb0ba585e40ec29bf77"
         "32f0b7e286ff8acddc4cb1e23b87ff5d824a986458dcc6a04ac83969b80637562953df51ed1a7e90"
         "a7926924d2763778be8560"},
};

const blake3::Key kVectorKey = [] {
  blake3::Key k;
  std::string_view s = "whats the Elvish word for friend";
  std::copy(s.begin(), s.end(), k.begin());
  return k;
}();
constexpr std::string_view kVectorContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

TEST(Blake3, PublishedVectorsOnEveryBackend) {
  for (std::string_view name : backend_names()) {
    BackendScope scope(name);
    for (const Vector& v : kVectors) {
      SCOPED_TRACE(std::string(name) + " len " + std::to_string(v.len));
      const auto input = pattern(v.len);
      std::vector<std::uint8_t> out(131);

      EXPECT_EQ(hex(blake3::hash(input)), std::string_view(v.hash).substr(0, 64));
      blake3::Hasher h;
      h.update(input).finalize_xof(out);
      EXPECT_EQ(hex(out), v.hash);

      EXPECT_EQ(hex(blake3::keyed_hash(kVectorKey, input)), std::string_view(v.keyed_hash).substr(0, 64));
      blake3::Hasher::new_keyed(kVectorKey).update(input).finalize_xof(out);
      EXPECT_EQ(hex(out), v.keyed_hash);

      blake3::derive_key(kVectorContext, input, out);
      EXPECT_EQ(hex(out), v.derive_key);

      // Fed in uneven slices, and read back from the middle of the stream.
      blake3::Hasher sliced;
      for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 + 7)
        sliced.update(ByteView(input).subspan(at, std::min(step, input.size() - at)));
      std::vector<std::uint8_t> tail(131 - 67);
      sliced.finalize_xof(tail, 67);
      EXPECT_EQ(hex(tail), std::string_view(v.hash).substr(2 * 67));
    }
  }
}

TEST(Blake3, HasherCopiesAndResetsIndependently) {
  const auto a = pattern(5000);
  blake3::Hasher h;
  h.update(ByteView(a).first(3000));
  blake3::Hasher copy = h;
  copy.update(ByteView(a).subspan(3000));
  EXPECT_EQ(copy.finalize(), blake3::hash(a));
  EXPECT_EQ(h.finalize(), blake3::hash(ByteView(a).first(3000)));
  h.reset();
  EXPECT_EQ(h.finalize(), blake3::hash({}));
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(h.update(std::string_view("abc")).finalize(), blake3::hash(abc));

  auto keyed = blake3::Hasher::new_keyed(kVectorKey);
  keyed.update(a).reset();
  EXPECT_EQ(keyed.update(a).finalize(), blake3::keyed_hash(kVectorKey, a));
}

// Combines chunk-group chaining values into the root, using the tree's shape
// (left subtree: the largest power of two of chunks smaller than the run).
Digest root_from_groups(ByteView data, std::size_t group_chunks) {
  const std::size_t group = group_chunks * blake3::CHUNK_LEN;
  if (data.size() <= group) return blake3::hash_subtree(0, data, true);
  auto rec = [&](auto&& self, std::size_t offset, std::size_t len, bool root) -> Digest {
    if (len <= group) return blake3::hash_subtree(offset / blake3::CHUNK_LEN, data.subspan(offset, len), false);
    const std::size_t chunks = (len + blake3::CHUNK_LEN - 1) / blake3::CHUNK_LEN;
    const std::size_t left = std::bit_floor(chunks - 1) * blake3::CHUNK_LEN;
    return blake3::parent_cv(self(self, offset, left, false), self(self, offset + left, len - left, false), root);
  };
  return rec(rec, 0, data.size(), true);
}

// Sizes at every chunk and chunk-group boundary, and random ones.
std::vector<std::size_t> tree_sizes() {
  std::mt19937_64 rng(7);
  std::vector<std::size_t> sizes = {0, 1, 1023, 1024, 1025, 16383, 16384, 16385, 32769, 100000};
  for (int i = 0; i < 6; ++i) sizes.push_back(rng() % (4u << 20));
  return sizes;
}

TEST(Blake3, RootFromChunkGroupsEqualsOneShot) {
  std::mt19937_64 rng(8);
  for (std::size_t n : tree_sizes()) {
    SCOPED_TRACE("size " + std::to_string(n));
    const auto data = random_bytes(rng, n);
    const Digest one_shot = blake3::hash(data);
    EXPECT_EQ(root_from_groups(data, 16), one_shot);
    EXPECT_EQ(root_from_groups(data, 1), one_shot);
  }
}

TEST(Blake3, OneShotEqualsB3sum) {
  if (b3sum(pattern(1)).empty()) GTEST_SKIP() << "b3sum is not installed";
  std::mt19937_64 rng(9);
  for (std::size_t n : tree_sizes()) {
    SCOPED_TRACE("size " + std::to_string(n));
    const auto data = random_bytes(rng, n);
    EXPECT_EQ(hex(blake3::hash(data)), b3sum(data));
  }
}

TEST(Blake3, SubtreeAndParentBuildTheTree) {
  const auto data = pattern(3 * blake3::CHUNK_LEN);
  const ByteView v(data);
  const Digest c0 = blake3::hash_subtree(0, v.first(1024), false);
  const Digest c1 = blake3::hash_subtree(1, v.subspan(1024, 1024), false);
  const Digest c2 = blake3::hash_subtree(2, v.subspan(2048), false);
  EXPECT_EQ(blake3::parent_cv(c0, c1, true), blake3::hash(v.first(2048)));
  EXPECT_EQ(blake3::parent_cv(blake3::parent_cv(c0, c1, false), c2, true), blake3::hash(v));
  EXPECT_EQ(blake3::hash_subtree(0, v, true), blake3::hash(v));
  EXPECT_EQ(blake3::hash_subtree(0, v.first(2048), false), blake3::parent_cv(c0, c1, false));
  // A non-root value differs from the root hash of the same bytes.
  EXPECT_NE(blake3::hash_subtree(0, v.first(1024), false), blake3::hash(v.first(1024)));

  // The offset carries the chunk counter: a subtree at a far offset.
  const std::uint64_t far = std::uint64_t{1} << 40;
  blake3::Hasher h;
  h.set_input_offset(far * blake3::CHUNK_LEN);
  h.update(v.first(2048));
  EXPECT_EQ(h.finalize_non_root(),
            blake3::parent_cv(blake3::hash_subtree(far, v.first(1024), false),
                              blake3::hash_subtree(far + 1, v.subspan(1024, 1024), false), false));
}

TEST(Blake3DeathTest, InputOffsetMisuseStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(blake3::Hasher().set_input_offset(1000), "multiple of the chunk length");
  EXPECT_DEATH(
      {
        blake3::Hasher h;
        h.update(std::string_view("x"));
        h.set_input_offset(1024);
      },
      "after input");
}

// Every back end against the portable one: the lanes, the counter carry into
// the high word, flags on first and last block, and remainders.
TEST(Blake3, EveryBackendHashManyEqualsPortable) {
  std::mt19937_64 rng(11);
  const auto inputs = random_bytes(rng, 40 * blake3::CHUNK_LEN);
  std::vector<const std::uint8_t*> ptrs;
  for (std::size_t i = 0; i < 40; ++i) ptrs.push_back(inputs.data() + i * blake3::CHUNK_LEN);
  for (const auto& be : blake3::detail::available_backends()) {
    for (int trial = 0; trial < 60; ++trial) {
      SCOPED_TRACE(std::string(be.name) + " trial " + std::to_string(trial));
      std::uint32_t key[8];
      for (auto& k : key) k = static_cast<std::uint32_t>(rng());
      const std::size_t n = 1 + rng() % 40;
      const std::size_t blocks = trial % 3 == 0 ? 1 : 1 + rng() % 16;
      const std::uint64_t counter = trial % 2 ? 0xFFFFFFFFu - rng() % 20 : rng();
      const bool inc = trial % 4 != 3;
      const auto flags = static_cast<std::uint8_t>(rng());
      const auto fs = static_cast<std::uint8_t>(rng());
      const auto fe = static_cast<std::uint8_t>(rng());
      std::vector<std::uint8_t> want(32 * n), got(32 * n);
      blake3::detail::hash_many_portable(ptrs.data(), n, blocks, key, counter, inc, flags, fs, fe, want.data());
      be.hash_many(ptrs.data(), n, blocks, key, counter, inc, flags, fs, fe, got.data());
      ASSERT_EQ(hex(got), hex(want));
    }
  }
}

TEST(Blake3, EveryBackendSingleBlockEqualsPortable) {
  std::mt19937_64 rng(13);
  for (const auto& be : blake3::detail::available_backends()) {
    for (int trial = 0; trial < 50; ++trial) {
      SCOPED_TRACE(std::string(be.name) + " trial " + std::to_string(trial));
      std::uint32_t cv[8];
      for (auto& w : cv) w = static_cast<std::uint32_t>(rng());
      const auto block = random_bytes(rng, 64);
      const auto len = static_cast<std::uint8_t>(rng() % 65);
      const std::uint64_t counter = rng();
      const auto flags = static_cast<std::uint8_t>(rng());
      std::uint8_t want[64], got[64];
      blake3::detail::compress_xof_portable(cv, block.data(), len, counter, flags, want);
      be.compress_xof(cv, block.data(), len, counter, flags, got);
      EXPECT_EQ(hex(got), hex(want));
      std::uint32_t a[8], b[8];
      std::copy_n(cv, 8, a);
      std::copy_n(cv, 8, b);
      blake3::detail::compress_in_place_portable(a, block.data(), len, counter, flags);
      be.compress_in_place(b, block.data(), len, counter, flags);
      EXPECT_TRUE(std::equal(a, a + 8, b));
    }
  }
}

TEST(Blake3, EveryBackendSubtreesEqualPortable) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 40; ++trial) {
    // A whole subtree: 2^k chunks, the last possibly short, at an aligned offset.
    const unsigned k = rng() % 11;
    const std::size_t chunks = std::size_t{1} << k;
    const std::size_t len = (chunks - 1) * blake3::CHUNK_LEN + 1 + rng() % blake3::CHUNK_LEN;
    const std::uint64_t start = (rng() % (std::uint64_t{1} << 30)) << k;
    const bool keyed = trial % 3 == 0;
    const auto data = random_bytes(rng, len);
    blake3::Key key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    auto run = [&](std::string_view name) {
      BackendScope scope(name);
      blake3::Hasher h = keyed ? blake3::Hasher::new_keyed(key) : blake3::Hasher();
      h.set_input_offset(start * blake3::CHUNK_LEN);
      for (std::size_t at = 0; at < len;) {
        const std::size_t step = std::min<std::size_t>(len - at, rng() % 3 == 0 ? 1 + rng() % 3000 : len);
        h.update(ByteView(data).subspan(at, step));
        at += step;
      }
      return std::pair{h.finalize_non_root(), blake3::hash(data)};
    };
    const auto want = run("portable");
    for (std::string_view name : backend_names()) {
      SCOPED_TRACE(std::string(name) + " chunks " + std::to_string(chunks) + " len " + std::to_string(len));
      EXPECT_EQ(run(name), want);
    }
  }
}

TEST(Blake3, ParallelEqualsPlain) {
  std::mt19937_64 rng(3);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{600} << 10, std::size_t{1} << 21,
                        (std::size_t{5} << 20) + 12345, std::size_t{9} << 20}) {
    const auto data = random_bytes(rng, n);
    const Digest want = blake3::hash(data);
    for (unsigned threads : {0u, 1u, 2u, 3u, 8u}) {
      SCOPED_TRACE("size " + std::to_string(n) + " threads " + std::to_string(threads));
      EXPECT_EQ(blake3::hash_parallel(data, threads), want);
    }
  }
}

TEST(Blake3, ImplementationIsTheWidestAvailable) {
  EXPECT_EQ(blake3::implementation_name(), blake3::detail::available_backends().back().name);
}

}  // namespace
