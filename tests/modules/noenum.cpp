// A shared object that is no extension module: it exports a function, but
// not the enumerator. The loader must skip it.
extern "C" __attribute__((visibility("default"))) int srl_not_an_enumerator()
{
    return 42;
}
