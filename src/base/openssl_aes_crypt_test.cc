// Copyright the libvarnelo authors.

#include "base/openssl_aes_crypt.h"

#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "gtest/gtest.h"

namespace varnelo {
namespace {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

enum PlaintextSource { kCounting, kVector7, kPreviousCiphertext };

struct XtsVector {
  int number;
  pbrpc::FileEncryptionMethod method;
  int32_t tweak;  // the data unit sequence number
  PlaintextSource plaintext;
  const char* key_hex;
  const char* ciphertext_hex;
};

// IEEE 1619-2007 appendix B, vectors 4 to 13: 512-byte data units, AES-128
// for 4 to 9 and AES-256 for 10 to 13. Vector 13's sequence number
// 0xffffffff is the tweak -1. Vector 14 and later use sequence numbers
// wider than the 32-bit tweak of the interface and cannot be expressed.
// Vector 7's plaintext; 8 and 9 take the ciphertext of the vector before.
constexpr char kVector7Plaintext[] =
    "8e41b78c390b5af9d758bb214a67e9f6bf7727b09ac6124084c37611398fa45d"
    "aad94868600ed391fb1acd4857a95b466e62ef9f4b377244d1c152e7b30d731a"
    "ad30c716d214b707aed99eb5b5e580b3e887cf7497465651d4b60e6042051da3"
    "693c3b78c14489543be8b6ad0ba629565bba202313ba7b0d0c94a3252b676f46"
    "cc02ce0f8a7d34c0ed229129673c1f61aed579d08a9203a25aac3a77e9db6026"
    "7996db38df637356d9dcd1632e369939f2a29d89345c66e05066f1a3677aef18"
    "dea4113faeb629e46721a66d0a7e785d3e29af2594eb67dfa982affe0aac058f"
    "6e15864269b135418261fc3afb089472cf68c45dd7f231c6249ba0255e1e0338"
    "33fc4d00a3fe02132d7bc3873614b8aee34273581ea0325c81f0270affa13641"
    "d052d36f0757d484014354d02d6883ca15c24d8c3956b1bd027bcf41f151fd80"
    "23c5340e5606f37e90fdb87c86fb4fa634b3718a30bace06a66eaf8f63c4aa3b"
    "637826a87fe8cfa44282e92cb1615af3a28e53bc74c7cba1a0977be9065d0c1a"
    "5dec6c54ae38d37f37aa35283e048e5530a85c4e7a29d7b92ec0c3169cdf2a80"
    "5c7604bce60049b9fb7b8eaac10f51ae23794ceba68bb58112e293b9b692ca72"
    "1b37c662f8574ed4dba6f88e170881c82cddc1034a0ca7e284bf0962b6b26292"
    "d836fa9f73c1ac770eef0f2d3a1eaf61d3e03555fd424eedd67e18a18094f888";

const std::vector<XtsVector> kIeee1619Vectors = {
    {4, pbrpc::AES_XTS_128, 0x0, kCounting,
     "27182818284590452353602874713526"
     "31415926535897932384626433832795",
     "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c"
     "c78cf7f5e543445f8333d8fa7f56000005279fa5d8b5e4ad40e736ddb4d35412"
     "328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce"
     "93fdf166a24912b422976146ae20ce846bb7dc9ba94a767aaef20c0d61ad0265"
     "5ea92dc4c4e41a8952c651d33174be51a10c421110e6d81588ede82103a252d8"
     "a750e8768defffed9122810aaeb99f9172af82b604dc4b8e51bcb08235a6f434"
     "1332e4ca60482a4ba1a03b3e65008fc5da76b70bf1690db4eae29c5f1badd03c"
     "5ccf2a55d705ddcd86d449511ceb7ec30bf12b1fa35b913f9f747a8afd1b130e"
     "94bff94effd01a91735ca1726acd0b197c4e5b03393697e126826fb6bbde8ecc"
     "1e08298516e2c9ed03ff3c1b7860f6de76d4cecd94c8119855ef5297ca67e9f3"
     "e7ff72b1e99785ca0a7e7720c5b36dc6d72cac9574c8cbbc2f801e23e56fd344"
     "b07f22154beba0f08ce8891e643ed995c94d9a69c9f1b5f499027a78572aeebd"
     "74d20cc39881c213ee770b1010e4bea718846977ae119f7a023ab58cca0ad752"
     "afe656bb3c17256a9f6e9bf19fdd5a38fc82bbe872c5539edb609ef4f79c203e"
     "bb140f2e583cb2ad15b4aa5b655016a8449277dbd477ef2c8d6c017db738b18d"
     "eb4a427d1923ce3ff262735779a418f20a282df920147beabe421ee5319d0568"},
    {5, pbrpc::AES_XTS_128, 0x1, kPreviousCiphertext,
     "27182818284590452353602874713526"
     "31415926535897932384626433832795",
     "264d3ca8512194fec312c8c9891f279fefdd608d0c027b60483a3fa811d65ee5"
     "9d52d9e40ec5672d81532b38b6b089ce951f0f9c35590b8b978d175213f329bb"
     "1c2fd30f2f7f30492a61a532a79f51d36f5e31a7c9a12c286082ff7d2394d18f"
     "783e1a8e72c722caaaa52d8f065657d2631fd25bfd8e5baad6e527d763517501"
     "c68c5edc3cdd55435c532d7125c8614deed9adaa3acade5888b87bef641c4c99"
     "4c8091b5bcd387f3963fb5bc37aa922fbfe3df4e5b915e6eb514717bdd2a7407"
     "9a5073f5c4bfd46adf7d282e7a393a52579d11a028da4d9cd9c77124f9648ee3"
     "83b1ac763930e7162a8d37f350b2f74b8472cf09902063c6b32e8c2d9290cefb"
     "d7346d1c779a0df50edcde4531da07b099c638e83a755944df2aef1aa31752fd"
     "323dcb710fb4bfbb9d22b925bc3577e1b8949e729a90bbafeacf7f7879e7b114"
     "7e28ba0bae940db795a61b15ecf4df8db07b824bb062802cc98a9545bb2aaeed"
     "77cb3fc6db15dcd7d80d7d5bc406c4970a3478ada8899b329198eb61c193fb62"
     "75aa8ca340344a75a862aebe92eee1ce032fd950b47d7704a3876923b4ad6284"
     "4bf4a09c4dbe8b4397184b7471360c9564880aedddb9baa4af2e75394b08cd32"
     "ff479c57a07d3eab5d54de5f9738b8d27f27a9f0ab11799d7b7ffefb2704c95c"
     "6ad12c39f1e867a4b7b1d7818a4b753dfd2a89ccb45e001a03a867b187f225dd"},
    {6, pbrpc::AES_XTS_128, 0x2, kPreviousCiphertext,
     "27182818284590452353602874713526"
     "31415926535897932384626433832795",
     "fa762a3680b76007928ed4a4f49a9456031b704782e65e16cecb54ed7d017b5e"
     "18abd67b338e81078f21edb7868d901ebe9c731a7c18b5e6dec1d6a72e078ac9"
     "a4262f860beefa14f4e821018272e411a951502b6e79066e84252c3346f3aa62"
     "344351a291d4bedc7a07618bdea2af63145cc7a4b8d4070691ae890cd65733e7"
     "946e9021a1dffc4c59f159425ee6d50ca9b135fa6162cea18a939838dc000fb3"
     "86fad086acce5ac07cb2ece7fd580b00cfa5e98589631dc25e8e2a3daf2ffdec"
     "26531659912c9d8f7a15e5865ea8fb5816d6207052bd7128cd743c12c8118791"
     "a4736811935eb982a532349e31dd401e0b660a568cb1a4711f552f55ded59f1f"
     "15bf7196b3ca12a91e488ef59d64f3a02bf45239499ac6176ae321c4a211ec54"
     "5365971c5d3f4f09d4eb139bfdf2073d33180b21002b65cc9865e76cb24cd92c"
     "874c24c18350399a936ab3637079295d76c417776b94efce3a0ef7206b151105"
     "19655c956cbd8b2489405ee2b09a6b6eebe0c53790a12a8998378b33a5b71159"
     "625f4ba49d2a2fdba59fbf0897bc7aabd8d707dc140a80f0f309f835d3da54ab"
     "584e501dfa0ee977fec543f74186a802b9a37adb3e8291eca04d66520d229e60"
     "401e7282bef486ae059aa70696e0e305d777140a7a883ecdcb69b9ff938e8a42"
     "31864c69ca2c2043bed007ff3e605e014bcf518138dc3a25c5e236171a2d01d6"},
    {7, pbrpc::AES_XTS_128, 0xfd, kVector7,
     "27182818284590452353602874713526"
     "31415926535897932384626433832795",
     "d55f684f81f4426e9fde92a5ff02df2ac896af63962888a97910c1379e20b0a3"
     "b1db613fb7fe2e07004329ea5c22bfd33e3dbe4cf58cc608c2c26c19a2e2fe22"
     "f98732c2b5cb844cc6c0702d91e1d50fc4382a7eba5635cd602432a2306ac4ce"
     "82f8d70c8d9bc15f918fe71e74c622d5cf71178bf6e0b9cc9f2b41dd8dbe441c"
     "41cd0c73a6dc47a348f6702f9d0e9b1b1431e948e299b9ec2272ab2c5f0c7be8"
     "6affa5dec87a0bee81d3d50007edaa2bcfccb35605155ff36ed8edd4a40dcd4b"
     "243acd11b2b987bdbfaf91a7cac27e9c5aea525ee53de7b2d3332c8644402b82"
     "3e94a7db26276d2d23aa07180f76b4fd29b9c0823099c9d62c519880aee7e969"
     "7617c1497d47bf3e571950311421b6b734d38b0db91eb85331b91ea9f61530f5"
     "4512a5a52a4bad589eb69781d537f23297bb459bdad2948a29e1550bf4787e0b"
     "e95bb173cf5fab17dab7a13a052a63453d97ccec1a321954886b7a1299faaeec"
     "ae35c6eaaca753b041b5e5f093bf83397fd21dd6b3012066fcc058cc32c3b09d"
     "7562dee29509b5839392c9ff05f51f3166aaac4ac5f238038a3045e6f72e48ef"
     "0fe8bc675e82c318a268e43970271bf119b81bf6a982746554f84e72b9f00280"
     "a320a08142923c23c883423ff949827f29bbacdc1ccdb04938ce6098c95ba6b3"
     "2528f4ef78eed778b2e122ddfd1cbdd11d1c0a6783e011fc536d63d053260637"},
    {8, pbrpc::AES_XTS_128, 0xfe, kPreviousCiphertext,
     "27182818284590452353602874713526"
     "31415926535897932384626433832795",
     "72efc1ebfe1ee25975a6eb3aa8589dda2b261f1c85bdab442a9e5b2dd1d7c395"
     "7a16fc08e526d4b1223f1b1232a11af274c3d70dac57f83e0983c498f1a6f1ae"
     "cb021c3e70085a1e527f1ce41ee5911a82020161529cd82773762daf5459de94"
     "a0a82adae7e1703c808543c29ed6fb32d9e004327c1355180c995a07741493a0"
     "9c21ba01a387882da4f62534b87bb15d60d197201c0fd3bf30c1500a3ecfecdd"
     "66d8721f90bcc4c17ee925c61b0a03727a9c0d5f5ca462fbfa0af1c2513a9d9d"
     "4b5345bd27a5f6e653f751693e6b6a2b8ead57d511e00e58c45b7b8d005af792"
     "88f5c7c22fd4f1bf7a898b03a5634c6a1ae3f9fae5de4f296a2896b23e7ed43e"
     "d14fa5a2803f4d28f0d3ffcf24757677aebdb47bb388378708948a8d4126ed18"
     "39e0da29a537a8c198b3c66ab00712dd261674bf45a73d67f76914f830ca014b"
     "65596f27e4cf62de66125a5566df9975155628b400fbfb3a29040ed50faffdbb"
     "18aece7c5c44693260aab386c0a37b11b114f1c415aebb653be468179428d43a"
     "4d8bc3ec38813eca30a13cf1bb18d524f1992d44d8b1a42ea30b22e6c95b199d"
     "8d182f8840b09d059585c31ad691fa0619ff038aca2c39a943421157361717c4"
     "9d322028a74648113bd8c9d7ec77cf3c89c1ec8718ceff8516d96b34c3c614f1"
     "0699c9abc4ed0411506223bea16af35c883accdbe1104eef0cfdb54e12fb230a"},
    {9, pbrpc::AES_XTS_128, 0xff, kPreviousCiphertext,
     "27182818284590452353602874713526"
     "31415926535897932384626433832795",
     "3260ae8dad1f4a32c5cafe3ab0eb95549d461a67ceb9e5aa2d3afb62dece0553"
     "193ba50c75be251e08d1d08f1088576c7efdfaaf3f459559571e12511753b07a"
     "f073f35da06af0ce0bbf6b8f5ccc5cea500ec1b211bd51f63b606bf6528796ca"
     "12173ba39b8935ee44ccce646f90a45bf9ccc567f0ace13dc2d53ebeedc81f58"
     "b2e41179dddf0d5a5c42f5d8506c1a5d2f8f59f3ea873cbcd0eec19acbf32542"
     "3bd3dcb8c2b1bf1d1eaed0eba7f0698e4314fbeb2f1566d1b9253008cbccf45a"
     "2b0d9c5c9c21474f4076e02be26050b99dee4fd68a4cf890e496e4fcae7b70f9"
     "4ea5a9062da0daeba1993d2ccd1dd3c244b8428801495a58b216547e7e847c46"
     "d1d756377b6242d2e5fb83bf752b54e0df71e889f3a2bb0f4c10805bf3c59037"
     "6e3c24e22ff57f7fa965577375325cea5d920db94b9c336b455f6e894c01866f"
     "e9fbb8c8d3f70a2957285f6dfb5dcd8cbf54782f8fe7766d4723819913ac7734"
     "21e3a31095866bad22c86a6036b2518b2059b4229d18c8c2ccbdf906c6cc6e82"
     "464ee57bddb0bebcb1dc645325bfb3e665ef7251082c88ebb1cf203bd779fdd3"
     "8675713c8daadd17e1cabee432b09787b6ddf3304e38b731b45df5df51b78fcf"
     "b3d32466028d0ba36555e7e11ab0ee0666061d1645d962444bc47a38188930a8"
     "4b4d561395c73c087021927ca638b7afc8a8679ccb84c26555440ec7f10445cd"},
    {10, pbrpc::AES_XTS_256, 0xff, kCounting,
     "2718281828459045235360287471352662497757247093699959574966967627"
     "3141592653589793238462643383279502884197169399375105820974944592",
     "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b"
     "5d31e276f8fe4a8d66b317f9ac683f44680a86ac35adfc3345befecb4bb188fd"
     "5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
     "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca"
     "2a3e7a7d7df7b10355165c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0"
     "b5781c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f"
     "93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec"
     "583e9645e07b8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a"
     "84e18e8f84252070c13e9f1f289be54fbc481457778f616015e1327a02b140f1"
     "505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae"
     "9be69a2ffeceb1bec9de244fbe15992b11b77c040f12bd8f6a975a44a0f90c29"
     "a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac"
     "6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f"
     "645e8b7e9bfdef33943054ff84011493c27b3429eaedb4ed5376441a77ed4385"
     "1ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa"
     "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151"},
    {11, pbrpc::AES_XTS_256, 0xffff, kCounting,
     "2718281828459045235360287471352662497757247093699959574966967627"
     "3141592653589793238462643383279502884197169399375105820974944592",
     "77a31251618a15e6b92d1d66dffe7b50b50bad552305ba0217a610688eff7e11"
     "e1d0225438e093242d6db274fde801d4cae06f2092c728b2478559df58e837c2"
     "469ee4a4fa794e4bbc7f39bc026e3cb72c33b0888f25b4acf56a2a9804f1ce6d"
     "3d6e1dc6ca181d4b546179d55544aa7760c40d06741539c7e3cd9d2f6650b201"
     "3fd0eeb8c2b8e3d8d240ccae2d4c98320a7442e1c8d75a42d6e6cfa4c2eca179"
     "8d158c7aecdf82490f24bb9b38e108bcda12c3faf9a21141c3613b58367f922a"
     "aa26cd22f23d708dae699ad7cb40a8ad0b6e2784973dcb605684c08b8d6998c6"
     "9aac049921871ebb65301a4619ca80ecb485a31d744223ce8ddc2394828d6a80"
     "470c092f5ba413c3378fa6054255c6f9df4495862bbb3287681f931b687c888a"
     "bf844dfc8fc28331e579928cd12bd2390ae123cf03818d14dedde5c0c24c8ab0"
     "18bfca75ca096f2d531f3d1619e785f1ada437cab92e980558b3dce1474afb75"
     "bfedbf8ff54cb2618e0244c9ac0d3c66fb51598cd2db11f9be39791abe447c63"
     "094f7c453b7ff87cb5bb36b7c79efb0872d17058b83b15ab0866ad8a58656c5a"
     "7e20dbdf308b2461d97c0ec0024a2715055249cf3b478ddd4740de654f75ca68"
     "6e0d7345c69ed50cdc2a8b332b1f8824108ac937eb050585608ee734097fc090"
     "54fbff89eeaeea791f4a7ab1f9868294a4f9e27b42af8100cb9d59cef9645803"},
    {12, pbrpc::AES_XTS_256, 0xffffff, kCounting,
     "2718281828459045235360287471352662497757247093699959574966967627"
     "3141592653589793238462643383279502884197169399375105820974944592",
     "e387aaa58ba483afa7e8eb469778317ecf4cf573aa9d4eac23f2cdf914e4e200"
     "a8b490e42ee646802dc6ee2b471b278195d60918ececb44bf79966f83faba049"
     "9298ebc699c0c8634715a320bb4f075d622e74c8c932004f25b41e361025b5a8"
     "7815391f6108fc4afa6a05d9303c6ba68a128a55705d415985832fdeaae6c8e1"
     "9110e84d1b1f199a2692119edc96132658f09da7c623efcec712537a3d94c0bf"
     "5d7e352ec94ae5797fdb377dc1551150721adf15bd26a8efc2fcaad56881fa9e"
     "62462c28f30ae1ceaca93c345cf243b73f542e2074a705bd2643bb9f7cc79bb6"
     "e7091ea6e232df0f9ad0d6cf502327876d82207abf2115cdacf6d5a48f6c1879"
     "a65b115f0f8b3cb3c59d15dd8c769bc014795a1837f3901b5845eb491adfefe0"
     "97b1fa30a12fc1f65ba22905031539971a10f2f36c321bb51331cdefb39e3964"
     "c7ef079994f5b69b2edd83a71ef549971ee93f44eac3938fcdd61d01fa71799d"
     "a3a8091c4c48aa9ed263ff0749df95d44fef6a0bb578ec69456aa5408ae32c7a"
     "f08ad7ba8921287e3bbee31b767be06a0e705c864a769137df28292283ea81a2"
     "480241b44d9921cdbec1bc28dc1fda114bd8e5217ac9d8ebafa720e9da4f9ace"
     "231cc949e5b96fe76ffc21063fddc83a6b8679c00d35e09576a875305bed5f36"
     "ed242c8900dd1fa965bc950dfce09b132263a1eef52dd6888c309f5a7d712826"},
    {13, pbrpc::AES_XTS_256, -1, kCounting,
     "2718281828459045235360287471352662497757247093699959574966967627"
     "3141592653589793238462643383279502884197169399375105820974944592",
     "bf53d2dade78e822a4d949a9bc6766b01b06a8ef70d26748c6a7fc36d80ae4c5"
     "520f7c4ab0ac8544424fa405162fef5a6b7f229498063618d39f0003cb5fb8d1"
     "c86b643497da1ff945c8d3bedeca4f479702a7a735f043ddb1d6aaade3c4a0ac"
     "7ca7f3fa5279bef56f82cd7a2f38672e824814e10700300a055e1630b8f1cb0e"
     "919f5e942010a416e2bf48cb46993d3cb6a51c19bacf864785a00bc2ecff15d3"
     "50875b246ed53e68be6f55bd7e05cfc2b2ed6432198a6444b6d8c247fab941f5"
     "69768b5c429366f1d3f00f0345b96123d56204c01c63b22ce78baf116e525ed9"
     "0fdea39fa469494d3866c31e05f295ff21fea8d4e6e13d67e47ce722e9698a1c"
     "1048d68ebcde76b86fcf976eab8aa9790268b7068e017a8b9b749409514f1053"
     "027fd16c3786ea1bac5f15cb79711ee2abe82f5cf8b13ae73030ef5b9e4457e7"
     "5d1304f988d62dd6fc4b94ed38ba831da4b7634971b6cd8ec325d9c61c00f1df"
     "73627ed3745a5e8489f3a95c69639c32cd6e1d537a85f75cc844726e8a72fc00"
     "77ad22000f1d5078f6b866318c668f1ad03d5a5fced5219f2eabbd0aa5c0f460"
     "d183f04404a0d6f469558e81fab24a167905ab4c7878502ad3e38fdbe62a4155"
     "6cec37325759533ce8f25f367c87bb5578d667ae93f9e2fd99bcbc5f2fbba88c"
     "f6516139420fcff3b7361d86322c4bd84c82f335abb152c4a93411373aaa8220"},
};

std::string CountingPlaintext() {
  std::string data;
  for (int i = 0; i < 512; ++i) data.push_back(static_cast<char>(i & 0xFF));
  return data;
}

TEST(OpenSslAesCryptTest, Ieee1619Vectors) {
  std::string previous_ciphertext;
  for (const XtsVector& v : kIeee1619Vectors) {
    std::string plaintext;
    switch (v.plaintext) {
      case kCounting:
        plaintext = CountingPlaintext();
        break;
      case kVector7:
        plaintext = FromHex(kVector7Plaintext);
        break;
      case kPreviousCiphertext:
        plaintext = previous_ciphertext;
        break;
    }
    const std::string key = FromHex(v.key_hex);
    const std::string expected = FromHex(v.ciphertext_hex);
    ASSERT_EQ(512u, plaintext.size()) << "vector " << v.number;
    ASSERT_EQ(512u, expected.size()) << "vector " << v.number;

    OpenSslAesCrypt crypt(key, v.method);
    std::string out(512, '\0');
    crypt.Encrypt(v.tweak, reinterpret_cast<unsigned char*>(out.data()),
                  Bytes(plaintext), 512);
    EXPECT_EQ(expected, out) << "vector " << v.number;
    std::string back(512, '\0');
    crypt.Decrypt(v.tweak, reinterpret_cast<unsigned char*>(back.data()),
                  Bytes(expected), 512);
    EXPECT_EQ(plaintext, back) << "vector " << v.number;
    previous_ciphertext = expected;
  }
}

class AesXtsRoundTripTest
    : public ::testing::TestWithParam<pbrpc::FileEncryptionMethod> {
 protected:
  std::string key_ = GenerateRandomKeyForTesting(GetKeySizeBytes(GetParam()));
};

TEST_P(AesXtsRoundTripTest, ReportsCipherAndSizes) {
  OpenSslAesCrypt crypt(key_, GetParam());
  const bool aes128 = GetParam() == pbrpc::AES_XTS_128;
  EXPECT_EQ(aes128 ? 32 : 64, GetKeySizeBytes(GetParam()));
  EXPECT_EQ(GetKeySizeBytes(GetParam()), crypt.GetKeyLengthBytes());
  EXPECT_EQ(16, crypt.GetBlockSizeBytes());
  EXPECT_EQ(aes128 ? "AES-128-XTS" : "AES-256-XTS", crypt.GetCipherName());
}

// Any length of at least one AES block round-trips with the same length,
// including lengths that need ciphertext stealing.
TEST_P(AesXtsRoundTripTest, RoundTripsBlocksOfAnyLength) {
  OpenSslAesCrypt crypt(key_, GetParam());
  const std::string plain = GenerateRandomKeyForTesting(8192);
  for (int64_t len : {16, 17, 31, 512, 4096, 4097}) {
    std::string cipher(len, '\0');
    std::string back(len, '\0');
    crypt.Encrypt(3, reinterpret_cast<unsigned char*>(cipher.data()),
                  Bytes(plain), len);
    EXPECT_NE(plain.substr(0, len), cipher) << len;
    crypt.Decrypt(3, reinterpret_cast<unsigned char*>(back.data()),
                  Bytes(cipher), len);
    EXPECT_EQ(plain.substr(0, len), back) << len;
  }
}

TEST_P(AesXtsRoundTripTest, TweakSeparatesEqualBlocks) {
  OpenSslAesCrypt crypt(key_, GetParam());
  const std::string plain(4096, 'x');
  std::string at7(4096, '\0'), at8(4096, '\0'), back(4096, '\0');
  crypt.Encrypt(7, reinterpret_cast<unsigned char*>(at7.data()), Bytes(plain),
                4096);
  crypt.Encrypt(8, reinterpret_cast<unsigned char*>(at8.data()), Bytes(plain),
                4096);
  EXPECT_NE(at7, at8);
  crypt.Decrypt(8, reinterpret_cast<unsigned char*>(back.data()), Bytes(at7),
                4096);
  EXPECT_NE(plain, back);
  crypt.Decrypt(7, reinterpret_cast<unsigned char*>(back.data()), Bytes(at7),
                4096);
  EXPECT_EQ(plain, back);
}

// The key comes from a service or an option: a wrong length or equal halves
// must be refused before anything reads past the key.
TEST_P(AesXtsRoundTripTest, RefusesBadKeys) {
  const size_t size = key_.size();
  const std::string half = key_.substr(0, size / 2);
  for (const std::string& key :
       {std::string(), key_.substr(0, size - 1), key_ + "x",
        std::string(size, '\0'), half + half}) {
    EXPECT_THROW(OpenSslAesCrypt(key, GetParam()), VarneloException)
        << "key of " << key.size() << " bytes";
  }
  const std::string other_method_key =
      GenerateRandomKeyForTesting(GetParam() == pbrpc::AES_XTS_128 ? 64 : 32);
  EXPECT_THROW(OpenSslAesCrypt(other_method_key, GetParam()), VarneloException);
}

INSTANTIATE_TEST_SUITE_P(Methods, AesXtsRoundTripTest,
                         ::testing::Values(pbrpc::AES_XTS_128,
                                           pbrpc::AES_XTS_256));

TEST(OpenSslAesCryptTest, RefusesUnknownMethod) {
  EXPECT_THROW(OpenSslAesCrypt(GenerateRandomKeyForTesting(32),
                               static_cast<pbrpc::FileEncryptionMethod>(7)),
               VarneloException);
}

// A block length comes from a file's layout, which a service sends: one
// under an AES block is an error for the caller and leaves the object
// usable.
TEST(OpenSslAesCryptTest, BlockShorterThanAesBlockThrows) {
  OpenSslAesCrypt crypt(GenerateRandomKeyForTesting(32), pbrpc::AES_XTS_128);
  unsigned char in[16] = {1, 2, 3};
  unsigned char out[16] = {};
  for (int64_t len : {int64_t{15}, int64_t{1}, int64_t{0}, int64_t{-1},
                      std::numeric_limits<int64_t>::min()}) {
    EXPECT_THROW(crypt.Encrypt(0, out, in, len), VarneloException) << len;
    EXPECT_THROW(crypt.Decrypt(0, out, in, len), VarneloException) << len;
    EXPECT_EQ(std::string(16, '\0'),
              std::string(reinterpret_cast<char*>(out), sizeof(out)))
        << "wrote output for length " << len;
  }
  crypt.Encrypt(0, out, in, 16);
  unsigned char back[16];
  crypt.Decrypt(0, back, out, 16);
  EXPECT_EQ(0, std::memcmp(in, back, sizeof(in)));
}

// Passing the same buffer twice is the caller's own fault.
TEST(OpenSslAesCryptDeathTest, SameBufferInAndOutIsAProgrammingError) {
  OpenSslAesCrypt crypt(GenerateRandomKeyForTesting(32), pbrpc::AES_XTS_128);
  unsigned char in[16] = {};
  EXPECT_DEATH(crypt.Encrypt(0, in, in, 16),
               "Assertion has failed in != out");
}

// Threads share one object; each result must equal the single-threaded one.
TEST(OpenSslAesCryptConcurrentTest, ThreadsShareOneObject) {
  OpenSslAesCrypt crypt(GenerateRandomKeyForTesting(64), pbrpc::AES_XTS_256);
  const std::string plain = GenerateRandomKeyForTesting(4096);
  std::vector<std::string> expected(32, std::string(4096, '\0'));
  for (int tweak = 0; tweak < 32; ++tweak) {
    crypt.Encrypt(tweak,
                  reinterpret_cast<unsigned char*>(expected[tweak].data()),
                  Bytes(plain), 4096);
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::string cipher(4096, '\0'), back(4096, '\0');
      for (int round = 0; round < 50; ++round) {
        const int tweak = round % 32;
        crypt.Encrypt(tweak, reinterpret_cast<unsigned char*>(cipher.data()),
                      Bytes(plain), 4096);
        crypt.Decrypt(tweak, reinterpret_cast<unsigned char*>(back.data()),
                      Bytes(cipher), 4096);
        if (cipher != expected[tweak] || back != plain) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, mismatches.load());
}

TEST(OpenSslAesCryptTest, RandomHelpers) {
  EXPECT_EQ(48u, GenerateRandomKeyForTesting(48).size());
  EXPECT_NE(GenerateRandomKeyForTesting(32), GenerateRandomKeyForTesting(32));
  // Four random bytes: two draws in a row are equal once in 2^32.
  EXPECT_NE(GenerateNonce(), GenerateNonce());
}

}  // namespace
}  // namespace varnelo
